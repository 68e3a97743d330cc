// Registration of the device as a node of the signed-in user, and the identity file.
#include <unistd.h>

#include <climits>

#include "base/log.h"
#include "client/records.h"
#include "node/manager/manager.h"
#include "platform/keyring.h"

namespace node {
namespace {

// The processor of this build, as the server names it.
constexpr const char* kArch =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__i386__)
    "386";
#else
    "unknown";
#endif

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "Desktop";
  return buf;
}

bool sessionConnected(const client::SessionState& st) {
  return st.state == "connected" && !st.server_id.empty() && st.user_id != 0;
}

}  // namespace

client::RegisterNodeRequest registrationData(std::string installationID, std::string version) {
  return {.installation_id = std::move(installationID),
          .name = hostName(),
          .os = "linux",
          .arch = kArch,
          .client_version = std::move(version),
          .protocol_versions = {1}};
}

namespace {

// The stored identity, with a failure worded for the user.
base::Result<std::optional<client::StoredNodeIdentity>> loadIdentity(
    const client::NodeIdentityStore& store) {
  auto loaded = store.Load();
  if (!loaded) {
    return base::Fail(base::Wrapf(
        loaded.error(), "локальная идентичность устройства не читается: {}", loaded.error()));
  }
  return loaded;
}

}  // namespace

base::Result<Manager::CredentialAndNode> Manager::ensureRegistered(const base::Context& ctx) {
  client::SessionState st = session_.Snapshot();
  if (!sessionConnected(st)) return base::Fail(ErrNoServerSession);

  auto loaded = loadIdentity(identity_);
  if (!loaded) return base::Fail(loaded.error());
  std::optional<client::StoredNodeIdentity> id = *loaded;
  if (!id) {
    std::string installation = TRY(client::NewInstallationID());
    id.emplace();
    id->installation_id = installation;
    if (auto saved = identity_.Save(*id); !saved) {
      return base::Fail(base::Wrapf(
          saved.error(), "не сохранена локальная идентичность устройства: {}", saved.error()));
    }
  }
  if (!id->node_uuid.empty() && id->server_id == st.server_id && id->owner_user_id == st.user_id) {
    auto credential = session_.NodeCredential();
    if (credential) return CredentialAndNode{*credential, id->node_uuid};
    if (!base::Is(credential.error(), platform::ErrSecretNotFound)) {
      return base::Fail(
          base::Wrapf(credential.error(), "keyring недоступен: {}", credential.error()));
    }
  }
  return registerNode(ctx);
}

base::Result<Manager::CredentialAndNode> Manager::registerNode(const base::Context& ctx) {
  client::SessionState st = session_.Snapshot();
  if (!sessionConnected(st)) return base::Fail(ErrNoServerSession);

  auto loaded = loadIdentity(identity_);
  if (!loaded) return base::Fail(loaded.error());
  if (!*loaded || (*loaded)->installation_id.empty()) {
    return base::Fail(base::Error(
        "node: installation_id отсутствует — вызовите регистрацию после загрузки идентичности"));
  }
  std::string installation = (*loaded)->installation_id;

  auto client = session_.Client();
  if (!client) return base::Fail(ErrNoServerSession);
  client::RegisterNodeResponse resp =
      TRY(client->RegisterNode(ctx, registrationData(installation, version_)));

  if (auto saved = session_.SetNodeCredential(resp.credential); !saved) {
    return base::Fail(
        base::Wrapf(saved.error(), "не сохранён credential устройства: {}", saved.error()));
  }
  client::StoredNodeIdentity id{.installation_id = installation,
                                .server_id = resp.server_id,
                                .owner_user_id = resp.owner_user_id,
                                .node_uuid = resp.node_id};
  if (auto saved = identity_.Save(id); !saved) {
    return base::Fail(base::Wrapf(
        saved.error(), "не сохранена локальная идентичность устройства: {}", saved.error()));
  }
  base::log::Info("node manager: устройство зарегистрировано",
                  {{"node_id", resp.node_id}, {"installation_id", installation}});
  return CredentialAndNode{std::move(resp.credential), std::move(resp.node_id)};
}

void Manager::forgetRevokedIdentity() {
  // Each failure is logged and the rest goes on: a leftover file or secret only makes the next
  // registration try the revoked installation once more.
  if (auto removed = identity_.Remove(); !removed) {
    base::log::Warn("node manager: идентичность отозванного устройства не удалена",
                    {{"err", removed.error().message()}});
  }
  if (auto forgot = session_.ForgetNodeCredential(); !forgot) {
    base::log::Warn("node manager: credential отозванного устройства не удалён",
                    {{"err", forgot.error().message()}});
  }
  base::log::Info("node manager: устройство отозвано, регистрация забыта");
}

}  // namespace node
