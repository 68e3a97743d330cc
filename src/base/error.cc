/*
 * Builds errors as shared, immutable data, so copying an Error copies only a pointer. Wrap and
 * Join keep the original errors inside the new one, and Is searches that tree.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string message) {
  auto d = std::make_shared<Data>();
  d->message = std::move(message);
  data_ = std::move(d);
}

Error Error::Fixed(std::string message) {
  auto d = std::make_shared<Data>();
  d->message = std::move(message);
  // The data's own address serves as identity; copies share the data and so the identity.
  d->identity = d.get();
  return Error(std::shared_ptr<const Data>(std::move(d)));
}

const Error& Error::Sentinel(std::string message) {
  return *new Error(Fixed(std::move(message)));  // never deleted: see the declaration
}

Error Error::Wrap(Error cause, std::string message) {
  auto d = std::make_shared<Data>();
  d->message = std::move(message);
  d->cause = std::make_shared<const Error>(std::move(cause));
  return Error(std::shared_ptr<const Data>(std::move(d)));
}

Error Error::Join(std::vector<Error> errors) {
  // A single error is returned unchanged, keeping its identity and cause.
  if (errors.size() == 1) return errors.front();
  auto d = std::make_shared<Data>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) d->message += '\n';
    d->message += errors[i].message();
  }
  d->joined = std::move(errors);
  return Error(std::shared_ptr<const Data>(std::move(d)));
}

bool Error::Is(const Error& target) const {
  // Without an identity the data's address is compared, so copies match but a separate error with
  // equal text does not.
  const void* want = target.data_->identity ? target.data_->identity : target.data_.get();
  const void* mine = data_->identity ? data_->identity : data_.get();
  if (mine == want) return true;
  if (data_->cause && data_->cause->Is(target)) return true;
  for (const Error& e : data_->joined) {
    if (e.Is(target)) return true;
  }
  return false;
}

}  // namespace base
