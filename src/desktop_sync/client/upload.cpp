/*
 * Sends one local file to the file service as an intent, a PUT of the bytes and a confirmation,
 * stopping at the first error. The caller's check runs ahead of each of the three requests, so a
 * write whose session has ended stops between requests but not in the middle of one. The answer to
 * the intent either holds an upload or already settles the write. The intent's expected result is
 * kept to the end, because the confirmation must return the same one.
 */
#include "desktop_sync/client/upload.hpp"

#include "common/json.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quorvane::desktop_sync {
namespace {

// Owns the descriptor of the file being sent.
struct Fd {
  // -1 means that no descriptor is held, so a failed open leaves the destructor nothing to close.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<WriteResult, DesktopSyncError> upload_write(const FileServiceClient& client, std::string_view credential,
                                                          const common::Uuid& operation, const WriteTarget& target,
                                                          std::uint64_t size, const std::filesystem::path& path,
                                                          const UploadCheck& check) {
  if (auto c = check(); !c) return std::unexpected(c.error());
  auto intent = post_write_intent(client, credential, intent_body(operation, size, target));
  if (!intent) return std::unexpected(intent.error());
  // An intent without an upload already carries the outcome: no file is opened, nothing is sent
  // and no confirmation follows.
  if (!intent->upload) return intent->result;

  const Upload& upload = *intent->upload;
  // The file's bytes go to the address the service names, so an address that fails this test ends
  // the write before the file is opened.
  if (!is_plain_https_url(upload.url)) return std::unexpected(DesktopSyncError::invalid_data());
  // The service names the upload's headers; a name or value that HTTP cannot carry (CR,
  // LF, NUL, …) would split or cut the request, so it is refused as the service's bad data.
  if (!common::is_http_field_value(upload.content_type) || !common::is_http_token(upload.precondition_header) ||
      !common::is_http_field_value(upload.precondition_value))
    return std::unexpected(DesktopSyncError::invalid_data());
  if (auto c = check(); !c) return std::unexpected(c.error());

  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return std::unexpected(DesktopSyncError::local_os(errno));

  common::HttpRequest put;
  put.method = "PUT";
  put.url = upload.url_text;
  // The bearer credential is not among these headers; the upload URL gets only what the service
  // named for it.
  put.headers = {{"Content-Type", upload.content_type}, {upload.precondition_header, upload.precondition_value}};
  put.connect_timeout_ms = static_cast<long>(client.options().connect.count());
  // Milliseconds become whole seconds, rounded down but never below 1: a limit of 2500 gives 2,
  // and 400 gives 1 instead of 0.
  put.stall_timeout_s = static_cast<long>(std::max<long long>(1, client.options().request.count() / 1000));
  // A followed redirect would carry the bytes to an address that has not passed the https test
  // above.
  put.max_redirects = 0;
  put.accept_encoding = false;
  put.read_error_bodies = false;
  put.pool = client.pool();
  // The length is the one announced in the intent; the file is not measured again here. The reader
  // holds only the descriptor's number, so file must stay in scope until http_send returns.
  put.body_source = common::HttpBodySource{
      .size = size, .read = [fd = file.fd](char* buf, std::size_t n) -> std::optional<std::size_t> {
        for (;;) {
          ssize_t got = ::read(fd, buf, n);
          if (got >= 0) return static_cast<std::size_t>(got);
          // A signal can interrupt a read before it delivers anything, so EINTR repeats the read;
          // other errors end the body with nullopt, while 0 means end of file.
          if (errno != EINTR) return std::nullopt;
        }
      }};
  auto sent = common::http_send(put);
  // 412 says the upload's precondition did not hold, which can happen when an earlier attempt
  // already stored the bytes, so the confirmation decides. Other statuses, and a request that got
  // no answer, are judged here.
  if (!(sent && sent->status == 412)) {
    auto judged = check_upload_response(std::move(sent));
    if (!judged) return std::unexpected(judged.error());
  }

  if (auto c = check(); !c) return std::unexpected(c.error());
  auto confirmed = post_write_confirm(client, credential, confirm_body(operation, target, *intent));
  if (!confirmed) return std::unexpected(confirmed.error());
  // A confirmation that differs from the result given with the intent is about something other
  // than this write, so it is refused.
  if (!(*confirmed == intent->result)) return std::unexpected(DesktopSyncError::invalid_data());
  return *confirmed;
}

std::expected<Intent, DesktopSyncError> post_write_intent(const FileServiceClient& client, std::string_view credential,
                                                          std::string body) {
  RouteCall call{.method = "POST",
                 .path = "/desktop/v1/writes",
                 .json_body = std::move(body),
                 .bearer = std::string(credential),
                 .expired_on_403 = false};
  auto tree = send_route_json(client, call);
  if (!tree) return std::unexpected(tree.error());
  // JSON that parses but does not have the shape of an intent is reported as invalid data, apart
  // from the transport and status errors above.
  auto intent = deserialize_intent(*tree);
  if (!intent) return std::unexpected(DesktopSyncError::invalid_data());
  return std::move(*intent);
}

std::expected<WriteResult, DesktopSyncError> post_write_confirm(const FileServiceClient& client,
                                                                std::string_view credential, std::string body) {
  RouteCall call{.method = "POST",
                 .path = "/desktop/v1/writes/confirm",
                 .json_body = std::move(body),
                 .bearer = std::string(credential),
                 .expired_on_403 = false};
  auto tree = send_route_json(client, call);
  if (!tree) return std::unexpected(tree.error());
  auto result = deserialize_write_result(*tree);
  if (!result) return std::unexpected(DesktopSyncError::invalid_data());
  return *result;
}

std::expected<WriteResult, DesktopSyncError> upload_write_connected(const FileServiceClient& client,
                                                                    std::string_view credential,
                                                                    const common::Uuid& operation,
                                                                    const WriteTarget& target, std::uint64_t size,
                                                                    const std::filesystem::path& path,
                                                                    const std::atomic<bool>& active) {
  return upload_write(client, credential, operation, target, size, path,
                      [&]() -> std::expected<void, DesktopSyncError> {
                     // The flag is captured by reference and read anew at each check, so clearing
                     // it during the PUT takes effect just before the confirmation.
                     if (!active.load()) return std::unexpected(DesktopSyncError::session_expired());
                     return {};
                   });
}

}  // namespace quorvane::desktop_sync
