#pragma once
// How a job handler finds the system, image or user its arguments name. The lookups are written
// over the finders' shape (`FindById` giving a record or none) so that the handlers and their
// tests can use the data-access objects or small stand-ins alike.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/core.h>

#include "internal/corvik_errors/result.h"
#include "internal/corvik_logs/log.h"
#include "work/job.h"

namespace corvik::bg {

// The failure of a lookup whose entity no longer exists; its text is the inner failure's.
inline Error objectNotFoundError(const Error& inner) {
  return Error(inner.text(), ErrorCode::kNotFound);
}
inline bool isObjectNotFound(const Error& e) {
  return e.is(ErrorCode::kNotFound);
}

// The handler's result after a failed lookup: a vanished entity ends the job as done (it is
// already logged), any other failure goes back to the queue for a retry.
inline Status handleReadError(const Error& e) {
  if (isObjectNotFound(e)) return {};
  return e;
}

// The text argument `key` read straight from the argument map. A missing or non-text argument is
// a failure of the job, which the queue retries and then files as dead.
Result<std::string> requiredStringArg(const work::Job& job, const std::string& key);

// The email job reads its id through the queue's accessor and logs an argument failure.
Result<std::string> emailJobSystemId(work::Job& job);

struct LookupTexts {
  const char* idField;     // the log field of the id
  const char* notFound;    // "<kind> with id {} cannot be found"
  const char* logMessage;  // the error line; empty: the failure's text
};
inline constexpr LookupTexts kSystemLookup{"systemId", "system with id {} cannot be found",
                                           "Cannot find system"};
inline constexpr LookupTexts kImageLookup{"imageId", "image with id {} cannot be found", ""};
inline constexpr LookupTexts kUserLookup{"userId", "user with id {} cannot be found",
                                         "Cannot find user"};

template <typename R>
struct ResultValue;
template <typename T>
struct ResultValue<Result<T>> {
  using type = T;
};
// The record type a finder gives: T of Result<std::optional<T>>.
template <typename Finder>
using FoundRecord = typename ResultValue<decltype(std::declval<const Finder&>().FindById(
    std::string()))>::type::value_type;

// Calls the finder with the id; a finder failure is returned unchanged, none found is logged and
// returned as objectNotFoundError.
template <typename Finder>
Result<FoundRecord<Finder>> findOrNotFound(const std::string& id, const Finder& finder,
                                           const LookupTexts& texts) {
  auto found = finder.FindById(id);
  if (!found.ok()) return found.error();
  if (!found->has_value()) {
    Error e(fmt::format(fmt::runtime(texts.notFound), id));
    if (std::string_view(texts.logMessage).empty()) {
      log::error().str(texts.idField, id).msg(e.text());
    } else {
      log::error().str(texts.idField, id).err(e).msg(texts.logMessage);
    }
    return objectNotFoundError(e);
  }
  return std::move(**found);
}

template <typename Finder>
Result<FoundRecord<Finder>> findFromJob(const work::Job& job, const char* key, const Finder& finder,
                                        const LookupTexts& texts) {
  auto id = requiredStringArg(job, key);
  if (!id.ok()) return id.error();
  return findOrNotFound(*id, finder, texts);
}

template <typename SystemRecord>
struct SystemWithPrincipal {
  std::string principalId;  // the owner's Azure AD object id; empty for other sign-in methods
  SystemRecord system;
};

// The system of `systemId` and its owner's Azure AD object id (from the owner's login data).
template <typename SystemFinder, typename AzureADFinder>
Result<SystemWithPrincipal<FoundRecord<SystemFinder>>> getSystemFromJob(
    const work::Job& job, const SystemFinder& systems, const AzureADFinder& azureADUserData) {
  auto system = findFromJob(job, "systemId", systems, kSystemLookup);
  if (!system.ok()) return system.error();
  auto login = azureADUserData.FindByUserId(system->Owner);
  if (!login.ok()) return login.error();
  std::string principal = login->has_value() ? (*login)->AzureId : std::string();
  return SystemWithPrincipal<FoundRecord<SystemFinder>>{std::move(principal), std::move(*system)};
}

template <typename ImageFinder>
Result<FoundRecord<ImageFinder>> getImageFromJob(const work::Job& job, const ImageFinder& images) {
  return findFromJob(job, "imageId", images, kImageLookup);
}

template <typename UserFinder>
Result<FoundRecord<UserFinder>> getUserFromJob(const work::Job& job, const UserFinder& users) {
  return findFromJob(job, "userId", users, kUserLookup);
}

template <typename SystemFinder>
Result<FoundRecord<SystemFinder>> getSystemFromEmailJob(work::Job& job,
                                                        const SystemFinder& systems) {
  auto id = emailJobSystemId(job);
  if (!id.ok()) return id.error();
  return findOrNotFound(*id, systems, kSystemLookup);
}

}  // namespace corvik::bg
