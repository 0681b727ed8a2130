// Reading the cached messages and attachments, and the web interface's own bookkeeping:
// ingestion and classification marks, classification results and case suggestions.
#include "email/commands.hpp"

namespace app_lib::email::commands {
namespace {
using common::Json;

// Common end of the commands that return data. An error goes through untouched; otherwise the
// value is moved into convert, which can rely on having one.
template <class T, class F>
Reply to_json(std::expected<T, std::string> r, F convert) {
  if (!r) return std::unexpected(r.error());
  return convert(std::move(*r));
}

// Common end of the commands that just write: there is no value to give back, so success is JSON
// null and failure is the error text.
Reply done(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

// Starts from an array, so a list without entries is sent as [] and not as null.
Json text_list(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}
}  // namespace

// The captures by reference hold because the result is already available when with_email_cache
// returns. Folder, limit and offset are passed through unchecked, so any range rule has to be kept
// by the query.
Reply email_list_messages(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                          const OptText& folder, std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  return to_json(with_email_cache(paths, state,
                                  [&](MailCache& db) { return list_message_page(db, account_id, folder, limit, offset); }),
                 [](const MessagePage& page) { return serialize_message_page(page); });
}

// Reads the message while the cache is open, but turns it into JSON later, when the reply's writer
// runs. Errors of the read are returned straight away, since the writer can do no more than append
// text.
TextReply email_get_message(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                            const std::string& provider_message_id) {
  auto r = with_email_cache(paths, state,
                            [&](MailCache& db) { return get_message_row_raw(db, account_id, provider_message_id); });
  if (!r) return std::unexpected(r.error());
  // The writer outlives this call, so it must own the message. The shared pointer lets copies of
  // the writer use one message instead of copying its contents.
  auto message = std::make_shared<std::optional<MessageDetail>>(std::move(*r));
  return [message](std::string& out) {
    // Written straight into the reply's text, with no Json value built in between. A message that
    // was not found gives null, so the reply stays valid JSON either way.
    if (*message) write_message_detail_json(**message, out);
    else out += "null";
  };
}

// The rows are turned into JSON after the query has finished, one object for each attachment in
// the order the query gave them.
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

// Works like email_get_message: the raw bytes are fetched now and encoded when the writer runs.
// Base64 takes 4 characters for every 3 bytes, so 3 MB of attachment becomes about 4 MB of text,
// which exists just once, in the reply.
TextReply email_read_attachment(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                                const std::string& provider_message_id, std::int64_t ordinal) {
  auto r = with_email_cache(paths, state, [&](MailCache& db) {
    return read_attachment_bytes(db, account_id, provider_message_id, ordinal);
  });
  if (!r) return std::unexpected(r.error());
  // The bytes are kept and their Base64 written once, into the reply's text.
  auto bytes = std::make_shared<std::optional<std::string>>(std::move(*r));
  return [bytes](std::string& out) {
    // Appends after whatever is already in out. The bytes are not used up, and an absent
    // attachment is written as null.
    if (*bytes) append_base64_string(out, **bytes);
    else out += "null";
  };
}

// The names come from the cache; no mail server is asked.
Reply email_list_local_folders(const shell::PathResolver& paths, EmailState& state, const std::string& account_id) {
  return to_json(with_email_cache(paths, state, [&](MailCache& db) { return list_local_folder_names(db, account_id); }),
                 text_list);
}

// False means that the lookup worked and found no mark. A lookup that failed is an error instead,
// so the two cannot be confused.
Reply email_is_ingested(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                        const std::string& provider_message_id) {
  return to_json(with_email_cache(paths, state,
                                  [&](MailCache& db) { return is_message_ingested(db, account_id, provider_message_id); }),
                 [](bool b) { return Json(b); });
}

// There is no value to report, so done() is used; the reply does not say whether the mark was new.
Reply email_mark_ingested(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                          const std::string& provider_message_id) {
  return done(
      with_email_cache(paths, state, [&](MailCache& db) { return mark_message_ingested(db, account_id, provider_message_id); }));
}

// Handled by its own cache function, so marking a message as classified does not go through the
// ingestion mark.
Reply email_mark_classified(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                            const std::string& provider_message_id) {
  return done(with_email_cache(
      paths, state, [&](MailCache& db) { return mark_message_classified(db, account_id, provider_message_id); }));
}

// The ids are returned for the whole account, without paging.
Reply email_list_classified(const shell::PathResolver& paths, EmailState& state, const std::string& account_id) {
  return to_json(with_email_cache(paths, state, [&](MailCache& db) { return list_classified_ids(db, account_id); }),
                 text_list);
}

// All three strings pass through as they are. The JSON text is not checked here, so what was
// stored is what email_get_classification hands back.
Reply email_put_classification(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                               const std::string& content_key, const std::string& snapshot_key,
                               const std::string& result_json) {
  return done(with_email_cache(paths, state, [&](MailCache& db) {
    return put_classification_row(db, account_id, content_key, snapshot_key, result_json);
  }));
}

// Looks up by content key alone within the account; the snapshot key given when storing plays no
// part in the call.
Reply email_get_classification(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                               const std::string& content_key) {
  // The text is wrapped as a JSON string, so a stored [1,2] reaches the caller as "[1,2]" and
  // still has to be parsed. Null stands for no stored result.
  return to_json(with_email_cache(paths, state,
                                  [&](MailCache& db) { return get_classification_json(db, account_id, content_key); }),
                 [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); });
}

// Passes the message's complete set of pairs in one call, so a caller has to send the suggestions
// it wants to keep together with new ones.
Reply email_put_suggestions(const shell::PathResolver& paths, EmailState& state, const std::string& account_id,
                            const std::string& provider_message_id,
                            const std::vector<std::pair<std::string, std::string>>& suggestions) {
  return done(with_email_cache(paths, state, [&](MailCache& db) {
    return replace_message_suggestions(db, account_id, provider_message_id, suggestions);
  }));
}

// Serialises the rows in the order the query returns them, for every message of the account that
// has any.
Reply email_list_suggestions(const shell::PathResolver& paths, EmailState& state, const std::string& account_id) {
  return to_json(with_email_cache(paths, state, [&](MailCache& db) { return list_suggestion_rows(db, account_id); }),
                 [](const std::vector<SuggestionRow>& rows) {
                   Json out = Json::array();
                   for (const auto& r : rows) out.push_back(serialize_suggestion_row(r));
                   return out;
                 });
}

}  // namespace app_lib::email::commands
