// Reading the cached messages and attachments, and the web interface's own bookkeeping:
// ingestion and classification marks, classification results and case suggestions.
#include "email/commands/commands.hpp"

#include "common/json.hpp"

#include <memory>
#include <optional>

namespace quorvane::email::commands {
namespace {
using common::Json;

// Turns a typed result into a reply: an error passes through unchanged, and convert runs on
// success alone, with the value moved into it. Each caller's converter can therefore assume it has
// a value.
template <class T, class F>
Reply to_json(std::expected<T, std::string> r, F convert) {
  if (!r) return std::unexpected(r.error());
  return convert(std::move(*r));
}

// For commands with nothing to return: success is JSON null, so the caller tells it from failure
// by the reply's error side and not by its value.
Reply done(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

// Room a reply's text keeps for the channel's own text around it (the reply line's or the
// script's head and tail).
constexpr std::size_t kChannelRoom = 4096;

// A value's JSON text as the reply's writer, which puts it after the channel's head: the
// head goes in front of the text, in its room, so the text is not copied (nor held twice).
shell::Reply::ValueWriter text_writer(std::optional<std::string> text) {
  // Held through a shared pointer, so copies of the writer share one text instead of duplicating a
  // large body.
  auto held = std::make_shared<std::optional<std::string>>(std::move(text));
  return [held](std::string& out) {
    // No value gives JSON null. A call uses the text up, so a second call on the same writer would
    // also land here and append null.
    if (!*held) {
      out += "null";
      return;
    }
    std::string& value = **held;
    // With 4096 spare bytes and a head of 60, the head is inserted in front, shifting the text
    // within its own buffer, and the swap hands that buffer to out. A head of 5000 bytes does not
    // fit, so the text is appended to out by copy instead.
    if (value.capacity() - value.size() >= out.size()) {
      value.insert(0, out);
      out.swap(value);
    } else {
      out += value;
    }
    // Frees what is left at once: the old head's buffer after a swap, or the original text after a
    // copy. Otherwise it would live as long as the writer.
    held->reset();
  };
}

// An empty vector gives an empty array, not null.
Json text_list(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}
}  // namespace

// The query runs inside with_email_cache, which supplies the open cache, and its error becomes the
// reply's error. An absent folder, limit or offset is passed on as absent; no default is filled in
// here.
Reply email_list_messages(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                          const OptText& folder, std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  return to_json(with_email_cache(paths, state,
                                  [&](MailCache& db) { return list_message_page(db, account_id, folder, limit, offset); }),
                 [](const MessagePage& page) { return serialize_message_page(page); });
}

// The query returns finished JSON text, not a Json value. It is told to leave kChannelRoom spare
// so that text_writer can put the channel's head in front without copying. The writer owns the
// text and does not touch the cache when it runs later.
TextReply email_get_message(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                            const std::string& provider_message_id) {
  auto r = with_email_cache(paths, state, [&](MailCache& db) {
    return message_detail_text(db, account_id, provider_message_id, kChannelRoom);
  });
  // Query errors are reported now, before a writer exists; the writer itself has no way to fail a
  // reply.
  if (!r) return std::unexpected(r.error());
  return text_writer(std::move(*r));
}

// When the query finds no rows the reply is an empty array, so a caller can loop over it without a
// null check.
Reply email_list_attachments(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                             const std::string& provider_message_id) {
  return to_json(with_email_cache(paths, state,
                                  [&](MailCache& db) { return list_attachment_rows(db, account_id, provider_message_id); }),
                 [](const std::vector<AttachmentInfo>& rows) {
                   Json out = Json::array();
                   for (const auto& a : rows) out.push_back(serialize_attachment_info(a));
                   return out;
                 });
}

// Takes the same path as email_get_message: the attachment arrives as ready Base64 text with room
// for the head, and an absent value is written as null.
TextReply email_read_attachment(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                                const std::string& provider_message_id, std::int64_t ordinal) {
  auto r = with_email_cache(paths, state, [&](MailCache& db) {
    return attachment_base64_text(db, account_id, provider_message_id, ordinal, kChannelRoom);
  });
  if (!r) return std::unexpected(r.error());
  return text_writer(std::move(*r));
}

// text_list serves directly as the converter, since the names need no reshaping.
Reply email_list_local_folders(const shell::PathResolver& paths, EmailState& state, const std::string& account_id) {
  return to_json(with_email_cache(paths, state, [&](MailCache& db) { return list_local_folder_names(db, account_id); }),
                 text_list);
}

// The bool is wrapped in an explicit Json so that the reply holds true or false; a failed lookup
// is an error and not false.
Reply email_is_ingested(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                        const std::string& provider_message_id) {
  return to_json(with_email_cache(paths, state,
                                  [&](MailCache& db) { return is_message_ingested(db, account_id, provider_message_id); }),
                 [](bool b) { return Json(b); });
}

// The null reply says that the call succeeded, not whether the message was already marked.
Reply email_mark_ingested(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                          const std::string& provider_message_id) {
  return done(
      with_email_cache(paths, state, [&](MailCache& db) { return mark_message_ingested(db, account_id, provider_message_id); }));
}

// Calls a different cache function from email_mark_ingested, so neither command sets the other's
// mark here.
Reply email_mark_classified(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                            const std::string& provider_message_id) {
  return done(with_email_cache(
      paths, state, [&](MailCache& db) { return mark_message_classified(db, account_id, provider_message_id); }));
}

// Returns the ids for one account as a plain list, which lets a caller check many messages with a
// single request.
Reply email_list_classified(const shell::PathResolver& paths, EmailState& state, const std::string& account_id) {
  return to_json(with_email_cache(paths, state, [&](MailCache& db) { return list_classified_ids(db, account_id); }),
                 text_list);
}

// The result is handed on as text and is not parsed here, so malformed JSON is not noticed at this
// point.
Reply email_put_classification(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                               const std::string& content_key, const std::string& snapshot_key,
                               const std::string& result_json) {
  return done(with_email_cache(paths, state, [&](MailCache& db) {
    return put_classification_row(db, account_id, content_key, snapshot_key, result_json);
  }));
}

// Takes no snapshot key, unlike the put above: the lookup is by account and content key.
Reply email_get_classification(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                               const std::string& content_key) {
  // The stored text goes out as a JSON string, not as an object: a stored {"a":1} arrives as
  // "{\"a\":1}" and the caller has to parse it once more. Nothing stored gives null.
  return to_json(with_email_cache(paths, state,
                                  [&](MailCache& db) { return get_classification_json(db, account_id, content_key); }),
                 [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); });
}

// The whole list goes to the cache in one call. An empty list is not filtered out here but passed
// on like any other.
Reply email_put_suggestions(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                            const std::string& provider_message_id,
                            const std::vector<std::pair<std::string, std::string>>& suggestions) {
  return done(with_email_cache(paths, state, [&](MailCache& db) {
    return replace_message_suggestions(db, account_id, provider_message_id, suggestions);
  }));
}

// Takes no message id: the rows cover the account, and the caller has to match them to messages.
Reply email_list_suggestions(const shell::PathResolver& paths, EmailState& state, const std::string& account_id) {
  return to_json(with_email_cache(paths, state, [&](MailCache& db) { return list_suggestion_rows(db, account_id); }),
                 [](const std::vector<SuggestionRow>& rows) {
                   Json out = Json::array();
                   for (const auto& r : rows) out.push_back(serialize_suggestion_row(r));
                   return out;
                 });
}

}  // namespace quorvane::email::commands
