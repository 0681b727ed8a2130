#pragma once
// The synchronisation run of one mail account (the body of `email_sync`): the run gate,
// at most 40 items through IMAP or Microsoft Graph by the kind of the stored secret, stored
// in bounded batches as they arrive, the account's status, and the "email-sync" events.
#include "common/json_fwd.hpp"
#include "email/imap/session.hpp"
#include "email/graph/microsoft.hpp"
#include "email/state.hpp"
#include "shell/loop/paths.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::email {

inline constexpr std::size_t MAX_MESSAGES_PER_SYNC = 40;
// An IMAP run stores what it fetched as it goes, a batch at a time: this many messages,
// this many bytes of them, or what has waited this long, whichever comes first.
inline constexpr std::size_t kImapBatchMessages = 10;
inline constexpr std::size_t kImapBatchBytes = std::size_t{4} << 20;
inline constexpr std::chrono::milliseconds kImapBatchWait{2'000};
inline constexpr std::string_view kEmailSyncEventName = "email-sync";
inline constexpr std::string_view kSyncAlreadyRunning = "sync already running";
// The message of a "recovered" event.
inline constexpr std::string_view kFolderRecovered = "folder is read again";

struct EmailSyncEvent {
  std::string account_id;
  // "started", "finished", "error", "warning" (one folder or message failed, or a folder
  // still waits after failing; the run went on) or "recovered" (a folder that failed is read
  // again)
  std::string kind;
  std::optional<std::string> folder;
  std::optional<std::string> provider_message_id;
  std::optional<std::string> message;
};

// {"accountId","kind","folder","providerMessageId","message"}, absent values as null.
common::Json serialize_email_sync_event(const EmailSyncEvent& event);

// Hands one event to the web views; what becomes of it is not the run's concern.
using EventSink = std::function<void(std::string_view name, const common::Json& payload)>;

// Builds, writes and sends one "email-sync" event; send failures are dropped.
void emit_email_sync(const EventSink& sink, std::string_view account_id, std::string_view kind,
                     std::optional<std::string> folder = std::nullopt,
                     std::optional<std::string> provider_message_id = std::nullopt,
                     std::optional<std::string> message = std::nullopt);

// The waits of the transports a run uses; every network step is bounded by them.
struct SyncTransportOptions {
  ImapOptions imap;
  MicrosoftTimeouts microsoft;
};

// One run. Success, or the failure's text ("sync already running", "mailbox not found",
// "mailbox secret is missing", a store or credential-store text, or the transport's text).
// The gate is released on every path, also when a step throws.
std::expected<void, std::string> run_email_sync(const shell::PathResolver& paths, commands::EmailState& state,
                                                const EventSink& sink, std::string_view account_id,
                                                const SyncTransportOptions& options = {});

}  // namespace quorvane::email
