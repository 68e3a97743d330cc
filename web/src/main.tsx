import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { Root } from "./app/Root";
import { RootStore } from "./app/root-store";
import { api } from "./lib/api/operations";
import { setRequestAdapter } from "./lib/api/client";
import { appBridge } from "./lib/bridge/app";
import { detectTransport, secretFromHash } from "./lib/bridge/transport";
import { exposeChatForTests } from "./features/chat/session/test-entry";
import { UpdateController } from "./features/update/controller";
import "./styles.css";

const transport = detectTransport(window);
const app = transport ? appBridge(transport) : null;
const update = new UpdateController({ app });
const store = new RootStore({
  app,
  update,
  registerAdapter: setRequestAdapter,
  loadProfile: () => api.profile.get(),
});

// The browser test host (not the desktop window) lets the end-to-end tests drive chat stores.
if (!window.webkit?.messageHandlers?.bridge && secretFromHash(window.location.hash) !== "") {
  exposeChatForTests(window, () => store.getState().session?.user_id ?? 0);
}

createRoot(document.getElementById("app")!).render(
  <StrictMode>
    <Root store={store} update={update} />
  </StrictMode>,
);
