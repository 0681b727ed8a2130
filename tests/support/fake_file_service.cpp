/*
 * Serves a tree of folders and documents from memory over two local TLS servers, one for the API
 * and one for document bytes, and lets a test watch, delay and spoil the answers. install() wraps
 * every route in serve(), which logs the request, applies a matching injection and otherwise runs
 * the route's handler. Server threads and the test share the tree, tokens, writes and log under
 * mu_. seq_ numbers the changes of the tree, and checkpoints are values of it. Clients change
 * documents in steps: announce a write, upload the bytes if asked to, confirm.
 */
#include "support/fake_file_service.hpp"

#include "support/eventually.hpp"
#include "support/fake_portal.hpp"
#include "support/trusted_ca.hpp"

#include "common/text/hex.hpp"
#include "common/text/uuid.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

using namespace quorvane;

namespace quorvane::testsupport {
namespace {

using nlohmann::ordered_json;

// Threads of each listener: connections served at once (more than the program keeps).
constexpr std::size_t kServerThreads = 40;

// Works on the raw request target, so it sees the query as the client sent it. A target without
// '?' has no pairs.
std::vector<std::pair<std::string, std::string>> query_pairs(const std::string& target) {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  return form_pairs(std::string_view(target).substr(q + 1));
}

std::string lower(std::string s) {
  // tolower() is defined only for unsigned char values and EOF, so a negative char must be
  // converted first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string new_uuid() { return common::Uuid::random_v4().to_string(); }

void json_answer(httplib::Response& res, const std::string& body, int status = 200) {
  res.status = status;
  res.set_content(body, "application/json");
}

// The body is the same for each refusal; a client can tell them apart by the status alone.
void refuse(httplib::Response& res, int status) { json_answer(res, R"({"error":"refused"})", status); }

// The earlier answer to the same operation, sent again.
bool replay(const std::map<std::string, std::string>& answers, const std::string& operation, httplib::Response& res) {
  // On false res is untouched and the caller goes on to do the work. An operation that was already
  // done thus changes the tree once, however often the client sends it.
  auto done = answers.find(operation);
  if (done == answers.end()) return false;
  json_answer(res, done->second);
  return true;
}

}  // namespace

// Header names are compared without regard to case, as HTTP defines them. The first match is
// returned.
std::optional<std::string> FakeFileService::Logged::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

// Unlike header names, keys must match exactly; of a repeated key the first value counts.
std::optional<std::string> FakeFileService::Logged::param(const std::string& key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return std::nullopt;
}

// The byte depends on the offset alone, so a test can check any range of a large document without
// holding it. Offset 1 gives 131 and offset 8192 gives 1: the product repeats every 256 bytes, and
// the shifted part moves the pattern on by one every 8 KiB.
char FakeFileService::generated_byte(std::uint64_t offset) {
  return static_cast<char>((offset * 131 + (offset >> 13)) & 0xff);
}

FakeFileService::FakeFileService() {
  tenant_ = new_uuid();
  user_ = new_uuid();
  auto api_cert = trusted_server_cert("file-service");
  auto content_cert = trusted_server_cert("file-content");
  api_ = std::make_unique<httplib::SSLServer>(api_cert.cert.c_str(), api_cert.key.c_str());
  content_ = std::make_unique<httplib::SSLServer>(content_cert.cert.c_str(), content_cert.key.c_str());
  if (!api_->is_valid() || !content_->is_valid()) throw std::runtime_error("fake file service: TLS server not valid");
  // Without it a small answer waits for the client's delayed acknowledgement (about 40 ms).
  api_->set_tcp_nodelay(true);
  content_->set_tcp_nodelay(true);
  // A kept connection holds one of the server's threads: a program running 16 fetches at
  // once keeps as many of each listener's, and the library's default (8 on a small machine)
  // would make the service, not the program, hold the rest back.
  api_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  content_->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  // The routes have to be in place before the threads below begin to serve.
  install();
  port_ = api_->bind_to_any_port("127.0.0.1");
  content_port_ = content_->bind_to_any_port("127.0.0.1");
  // Checked before any thread starts: a throw from here on with a running std::thread member would
  // end the process, as the destructor does not run for a half-built object.
  if (port_ <= 0 || content_port_ <= 0) throw std::runtime_error("fake file service: cannot bind");
  api_thread_ = std::thread([this] { api_->listen_after_bind(); });
  content_thread_ = std::thread([this] { content_->listen_after_bind(); });
  // (Both sockets already listen: connections made before this wait ends queue up.)
  eventually([&] { return api_->is_running() && content_->is_running(); }, kEventBound, std::chrono::milliseconds(5));
  // The root exists from the start, so that listing an empty service answers with an empty page
  // and not with 404. It keeps sequence 0, as its creation is no change to report.
  nodes_["root"] = StoredNode{Node{.id = "root", .parent = "", .name = ""}, 0};
}

FakeFileService::~FakeFileService() {
  {
    // Handlers held in wait_released() must see stopping_ and be woken before the servers stop, or
    // the joins below would last until their delays had run out.
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  released_cv_.notify_all();
  api_->stop();
  content_->stop();
  if (api_thread_.joinable()) api_thread_.join();
  if (content_thread_.joinable()) content_thread_.join();
}

// The two servers differ in host name as well as in port, so a client that compares hosts sees the
// content address as a different one.
std::string FakeFileService::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
std::string FakeFileService::content_base_url() const { return "https://localhost:" + std::to_string(content_port_); }

// Only the API address is listed as an allowed base; the content server is reached through the
// URLs the API hands out.
std::map<std::string, std::string> FakeFileService::env() const {
  return {{"QUORVANE_TEST_EXTRA_CA", trusted_test_ca().ca_cert().string()},
          {"QUORVANE_TEST_ALLOWED_API_BASES", base_url()}};
}

void FakeFileService::export_env() const {
  // The last argument replaces existing values, so with several services in one process the one
  // exported last counts.
  for (auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
}

// Stores the verifier itself, which the session route compares directly. Use
// issue_code_for_challenge() when only the challenge is known.
std::string FakeFileService::issue_code(const std::string& verifier) {
  std::lock_guard l(mu_);
  std::string code = "code-" + std::to_string(next_id_++);
  codes_[code] = verifier;
  return code;
}

// Here the session route hashes the verifier it receives and compares the SHA-256 in hex with this
// challenge, so the challenge must be in that form.
std::string FakeFileService::issue_code_for_challenge(const std::string& challenge) {
  std::lock_guard l(mu_);
  std::string code = "code-" + std::to_string(next_id_++);
  challenge_codes_[code] = challenge;
  return code;
}

// The credential is live at once, without a code exchange. next_id_ is shared by codes,
// credentials, tokens and cursors, so the number in each of them is unique within this service.
std::string FakeFileService::issue_credential() {
  std::lock_guard l(mu_);
  std::string credential = "credential-" + std::to_string(next_id_++) + "-" + new_uuid();
  credentials_.insert(credential);
  return credential;
}

// Requests with an earlier credential get 401 from now on. Codes not yet used stay valid, so a
// client can still sign in again.
void FakeFileService::revoke_credentials() {
  std::lock_guard l(mu_);
  credentials_.clear();
}

// The caller must hold mu_. Raising seq_ before assigning it puts the node above every checkpoint
// handed out so far, so the next listing from such a checkpoint includes it.
void FakeFileService::touch(StoredNode& n) { n.seq = ++seq_; }

void FakeFileService::put_node(Node node) {
  std::lock_guard l(mu_);
  auto it = nodes_.find(node.id);
  // A node that moves leaves a tombstone in its old folder; without it a client listing that
  // folder from a checkpoint would not learn that the node has gone.
  if (it != nodes_.end() && it->second.node.parent != node.parent)
    tombstones_.push_back({node.id, it->second.node.parent, ++seq_});
  // Keeps the bytes of each revision, so that an older one can still be downloaded after the node
  // has changed. Generated content is not stored. This has to come before the move of node below.
  if (node.revision && !node.generated_size) revisions_[node.id][*node.revision] = node.content;
  StoredNode& stored = nodes_[node.id];
  stored.node = std::move(node);
  touch(stored);
}

void FakeFileService::remove_node(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  // The tombstone needs the parent, so it is written before the node is erased. Nodes below a
  // removed folder stay in the tree, and an unknown id changes nothing.
  tombstones_.push_back({id, it->second.node.parent, ++seq_});
  nodes_.erase(it);
}

std::optional<FakeFileService::Node> FakeFileService::node(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.node;
}

// The caller must hold mu_. The index by parent is rebuilt only when seq_ has moved, which spares
// a walk over the whole tree for each listing. It therefore relies on every added, moved or
// removed node raising seq_. The returned reference holds until the next rebuild.
const std::set<std::string>& FakeFileService::children_ids(const std::string& parent) const {
  if (by_parent_seq_ != seq_) {
    by_parent_.clear();
    for (const auto& [id, n] : nodes_) by_parent_[n.node.parent].insert(id);
    by_parent_seq_ = seq_;
  }
  static const std::set<std::string> none;
  auto it = by_parent_.find(parent);
  return it == by_parent_.end() ? none : it->second;
}

// Copies, in the order of their ids, so the result stays usable after the lock is gone.
std::vector<FakeFileService::Node> FakeFileService::children(const std::string& parent) const {
  std::lock_guard l(mu_);
  std::vector<Node> out;
  for (const auto& id : children_ids(parent)) out.push_back(nodes_.at(id).node);
  return out;
}

// Counts revisions whose bytes were stored; a generated document adds none.
std::size_t FakeFileService::revision_count(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = revisions_.find(id);
  return it == revisions_.end() ? 0 : it->second.size();
}

void FakeFileService::on_answered(std::function<void(const std::string& route)> hook) {
  std::lock_guard l(mu_);
  on_answered_ = std::move(hook);
}

void FakeFileService::set_keep_alive_requests(std::size_t n) {
  api_->set_keep_alive_max_count(n);
  content_->set_keep_alive_max_count(n);
}

void FakeFileService::set_folder_checkpoints(bool on) {
  std::lock_guard l(mu_);
  folder_checkpoints_ = on;
}

void FakeFileService::set_page_size(std::size_t n) {
  std::lock_guard l(mu_);
  // With a page of zero items a listing would hand out cursors without end.
  page_size_ = std::max<std::size_t>(1, n);
}

void FakeFileService::set_hand_out_uploads(bool on) {
  std::lock_guard l(mu_);
  hand_out_uploads_ = on;
}

void FakeFileService::set_precondition(std::string header, std::string value) {
  std::lock_guard l(mu_);
  precondition_header_ = std::move(header);
  precondition_value_ = std::move(value);
}

// Injections queue up under the route's name as install() gives it, such as "GET /content", and
// not under the path requested. The oldest one whose condition fits is used first.
void FakeFileService::inject(const std::string& route, Injection injection) {
  std::lock_guard l(mu_);
  injections_[route].push_back(std::move(injection));
}

void FakeFileService::clear_injections() {
  std::lock_guard l(mu_);
  injections_.clear();
}

void FakeFileService::release() {
  {
    std::lock_guard l(mu_);
    // A counter instead of a flag: it frees the requests waiting now, while one that starts to
    // wait later is held again, with nothing to reset.
    ++release_generation_;
  }
  released_cv_.notify_all();
}

std::vector<FakeFileService::Logged> FakeFileService::requests() const {
  std::lock_guard l(mu_);
  return log_;
}

std::vector<FakeFileService::Logged> FakeFileService::requests(const std::string& route) const {
  std::lock_guard l(mu_);
  std::vector<Logged> out;
  // A route also matches the paths below it: "GET /content" finds GET /content/t5, and "POST
  // /desktop/v1/writes" includes the confirm requests.
  for (const auto& r : log_)
    if (r.method + " " + r.path == route || (r.method + " " + r.path).starts_with(route + "/")) out.push_back(r);
  return out;
}

void FakeFileService::clear_requests() {
  std::lock_guard l(mu_);
  log_.clear();
}

std::vector<FakeFileService::Received> FakeFileService::uploads() const {
  std::lock_guard l(mu_);
  return received_;
}

// Returns true when release() or the destructor ended the wait, false when the bound passed. The
// wait gives mu_ up meanwhile, so other requests go on; the caller must not hold it.
bool FakeFileService::wait_released(std::chrono::milliseconds bound) {
  std::unique_lock l(mu_);
  auto generation = release_generation_;
  return released_cv_.wait_for(l, bound, [&] { return stopping_ || release_generation_ != generation; });
}

// Takes mu_ itself, so the handlers call it before they lock. 7 is the length of "Bearer " with
// its space.
std::optional<std::string> FakeFileService::bearer_ok(const httplib::Request& req) const {
  auto header = req.get_header_value("Authorization");
  if (!header.starts_with("Bearer ")) return std::nullopt;
  std::string credential = header.substr(7);
  std::lock_guard l(mu_);
  if (!credentials_.count(credential)) return std::nullopt;
  return credential;
}

std::string FakeFileService::item_json(const Node& n) const {
  ordered_json j;
  j["id"] = n.id;
  j["parent"] = n.parent;
  j["name"] = n.name;
  j["revision"] = n.revision ? ordered_json(*n.revision) : ordered_json(nullptr);
  // A node without a revision, such as a folder, has no size. listed_size goes before the true
  // one, so a test can announce a size that differs from the bytes served.
  if (!n.revision || n.size_unlisted) j["size"] = nullptr;
  else if (n.listed_size) j["size"] = *n.listed_size;
  else j["size"] = n.generated_size ? *n.generated_size : n.content.size();
  j["available"] = n.available;
  j["caseId"] = n.case_id ? ordered_json(*n.case_id) : ordered_json(nullptr);
  j["metadataVersion"] = n.metadata_version;
  return j.dump();
}

void FakeFileService::content_answer(const Node& n, httplib::Response& res) {
  res.status = 200;
  if (n.generated_size) {
    // Made on the fly in 64 KiB pieces, so a large document costs no memory here.
    res.set_content_provider(static_cast<std::size_t>(*n.generated_size), "application/octet-stream",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               // The server calls again with the offset moved on until the
                               // announced size is reached: 100000 bytes go out as 65536 and then
                               // 34464.
                               std::string piece(std::min<std::size_t>(length, 64 * 1024), '\0');
                               for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = generated_byte(offset + i);
                               sink.write(piece.data(), piece.size());
                               return true;
                             });
  } else {
    res.set_content(n.content, "application/octet-stream");
  }
}

void FakeFileService::serve(const std::string& route, const httplib::Request& req, httplib::Response& res,
                            const std::function<void(const httplib::Request&, httplib::Response&)>& normal,
                            bool content_host) {
  std::optional<Injection> injection;
  {
    std::lock_guard l(mu_);
    Logged entry{req.method, req.path, req.target, query_pairs(req.target), {}, req.body, content_host};
    for (const auto& [k, v] : req.headers) entry.headers.emplace(k, v);
    entry.remote_port = req.remote_port;
    // Logged before anything else happens, so a request that is later delayed, refused or cut off
    // shows up too.
    log_.push_back(std::move(entry));
    auto it = injections_.find(route);
    if (it != injections_.end()) {
      // The first injection without a condition, or whose condition accepts this request, is
      // taken; one that does not fit stays queued for later requests. The condition runs with mu_
      // held.
      auto taken = std::find_if(it->second.begin(), it->second.end(),
                                [&](const Injection& i) { return !i.when || i.when(req); });
      if (taken != it->second.end()) {
        // Copied before the count goes down, as the entry may be erased in the next line. With
        // times 2 it serves two requests and is gone; with 0 it stays until clear_injections().
        injection = *taken;
        if (taken->times > 0 && --taken->times == 0) it->second.erase(taken);
      }
    }
  }
  if (!injection) return normal(req, res);
  const Injection& inj = *injection;
  // Waits without mu_, so that release() and other requests can get through. A release ends the
  // delay early.
  if (inj.delay.count() > 0) wait_released(inj.delay);
  // A redirect goes before any other answer, and the route's own handler does not run.
  if (!inj.redirect.empty()) {
    res.status = 302;
    res.set_header("Location", inj.redirect);
    return;
  }
  // The answer: an injected one, or the route's own; then any mangling of its body.
  if (inj.status != 0) {
    // A status goes first, then make_body, then a fixed body. In these three cases the handler is
    // skipped, so the tree and the tokens stay as they were.
    json_answer(res, inj.body.empty() ? "{}" : inj.body, inj.status);
  } else if (inj.make_body) {
    json_answer(res, inj.make_body(req));
  } else if (!inj.body.empty()) {
    json_answer(res, inj.body);
  } else {
    // An injection that only delays or mangles keeps the route's full effect: the change is made
    // even when the client gets a damaged answer.
    normal(req, res);
  }
  // Sends the first member twice: {"a":1,"b":2} becomes {"a":1,"a":1,"b":2}. substr(1) drops the
  // old opening brace. A body that is not JSON, or not an object, is left alone, since this parse
  // reports errors by its result and does not throw.
  if (inj.repeat_key) {
    auto j = ordered_json::parse(res.body, nullptr, false);
    if (j.is_object() && !j.empty()) {
      auto first = j.begin();
      res.body = "{" + ordered_json(first.key()).dump() + ":" + first.value().dump() + "," + res.body.substr(1);
    }
  }
  if (inj.stall || inj.truncate || inj.pause) {
    std::string body = res.body;
    std::string type = res.get_header_value("Content-Type");
    res.body.clear();
    const bool stall = inj.stall || inj.pause, pause = inj.pause;
    // The full length is announced, but the first call sends only half. Of 101 bytes, 50 go out at
    // offset 0; the next call comes with offset 50. Truncate then closes at once, stall waits up
    // to 30 seconds or for a release and closes, and pause waits likewise and sends the other 51.
    res.set_content_provider(body.size(), type.empty() ? "application/json" : type,
                             [this, body, stall, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // Half of a single byte is nothing, so a body that short goes
                               // straight to the second part.
                               if (offset == 0 && body.size() > 1) {
                                 sink.write(body.data(), body.size() / 2);
                                 return true;
                               }
                               if (stall) wait_released(std::chrono::seconds(30));
                               if (!pause) return false;  // the connection is closed with the body cut
                               sink.write(body.data() + offset, body.size() - offset);
                               return true;
                             });
  }
}

void FakeFileService::install() {
  // The pattern may be a regular expression, so the route has a separate name under which
  // injections and the hook know it.
  auto route = [this](httplib::SSLServer& server, const std::string& method, const std::string& pattern,
                      const std::string& name, bool content_host,
                      std::function<void(const httplib::Request&, httplib::Response&)> handler) {
    auto wrapped = [this, name, content_host, handler](const httplib::Request& req, httplib::Response& res) {
      serve(name, req, res, handler, content_host);
      std::function<void(const std::string&)> answered;
      {
        // The hook is copied and called without mu_, so it may use this object's methods. It runs
        // on a server thread before the handler returns, so the library sends the answer only
        // after the hook is done.
        std::lock_guard l(mu_);
        answered = on_answered_;
      }
      if (answered) answered(name);
    };
    if (method == "GET") server.Get(pattern, wrapped);
    if (method == "POST") server.Post(pattern, wrapped);
    if (method == "PUT") server.Put(pattern, wrapped);
    if (method == "DELETE") server.Delete(pattern, wrapped);
  };
  auto& api = *api_;
  // The JSON object of a request that carries a live credential; nullopt once refused.
  auto json_request = [this](const httplib::Request& req, httplib::Response& res) -> std::optional<ordered_json> {
    // The credential is checked before the body, so a request that is wrong in both gets 401 and
    // not 400.
    if (!bearer_ok(req)) {
      refuse(res, 401);
      return std::nullopt;
    }
    auto body = ordered_json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      refuse(res, 400);
      return std::nullopt;
    }
    return body;
  };
  auto param = [](const httplib::Request& req, const std::string& key) -> std::optional<std::string> {
    for (auto& [k, v] : query_pairs(req.target))
      if (k == key) return v;
    return std::nullopt;
  };

  route(api, "POST", "/desktop/v1/session", "POST /desktop/v1/session", false,
        [this](const httplib::Request& req, httplib::Response& res) {
          auto body = ordered_json::parse(req.body, nullptr, false);
          if (!body.is_object() || !body.contains("code") || !body.contains("verifier")) return refuse(res, 400);
          std::string code = body["code"].get<std::string>();
          std::string verifier = body["verifier"].get<std::string>();
          std::string credential;
          {
            std::lock_guard l(mu_);
            // Codes issued for a challenge are looked up first, the others by their plain
            // verifier. A code is erased only by a successful exchange: it works once, and a wrong
            // verifier does not use it up.
            if (auto c = challenge_codes_.find(code); c != challenge_codes_.end()) {
              if (common::sha256_hex(verifier) != c->second) return refuse(res, 401);
              challenge_codes_.erase(c);
            } else {
              auto it = codes_.find(code);
              if (it == codes_.end() || it->second != verifier) return refuse(res, 401);
              codes_.erase(it);
            }
            // Formed as in issue_credential(), but written out here because mu_ is already held.
            credential = "credential-" + std::to_string(next_id_++) + "-" + new_uuid();
            credentials_.insert(credential);
          }
          ordered_json j{{"credential", credential}, {"tenantId", tenant_}, {"userId", user_}};
          json_answer(res, j.dump());
        });
  route(api, "GET", "/desktop/v1/session", "GET /desktop/v1/session", false,
        [this](const httplib::Request& req, httplib::Response& res) {
          if (!bearer_ok(req)) return refuse(res, 401);
          json_answer(res, ordered_json{{"tenantId", tenant_}, {"userId", user_}}.dump());
        });
  route(api, "DELETE", "/desktop/v1/session", "DELETE /desktop/v1/session", false,
        [this](const httplib::Request& req, httplib::Response& res) {
          auto credential = bearer_ok(req);
          if (!credential) return refuse(res, 401);
          // Locked only now, since bearer_ok() takes mu_ itself. Other credentials stay live.
          std::lock_guard l(mu_);
          credentials_.erase(*credential);
          res.status = 204;
        });

  route(api, "GET", "/desktop/v1/children", "GET /desktop/v1/children", false,
        [this, param](const httplib::Request& req, httplib::Response& res) {
          if (!bearer_ok(req)) return refuse(res, 401);
          auto container = param(req, "container");
          if (!container) return refuse(res, 400);
          auto checkpoint = param(req, "checkpoint");
          auto cursor = param(req, "cursor");
          std::lock_guard l(mu_);
          PendingPage page;
          std::vector<std::string> removed;
          // A cursor stands for the ids still to be sent and the checkpoint fixed on the first
          // page. It works once: sending it again gives 400. The checkpoint parameter is not
          // looked at here.
          if (cursor) {
            auto it = cursors_.find(*cursor);
            if (it == cursors_.end()) return refuse(res, 400);
            page = it->second;
            cursors_.erase(it);
          } else {
            if (!nodes_.count(*container)) return refuse(res, 404);
            std::uint64_t since = 0;
            if (checkpoint && !checkpoint->empty()) {
              // A checkpoint of another form, or one ahead of seq_, cannot come from this tree's
              // past and gets 409. "cp-12" asks for the changes after 12; an empty or absent one
              // asks for everything.
              if (!checkpoint->starts_with("cp-")) return refuse(res, 409);
              since = std::strtoull(checkpoint->c_str() + 3, nullptr, 10);
              if (since > seq_) return refuse(res, 409);
            }
            // The last change of the folder's own, for checkpoints per folder.
            std::uint64_t last = 0;
            for (const auto& id : children_ids(*container)) {
              const auto seq = nodes_.at(id).seq;
              last = std::max(last, seq);
              if (seq > since) page.items.push_back(id);
            }
            for (const auto& t : tombstones_) {
              if (t.parent != *container) continue;
              last = std::max(last, t.seq);
              // Removals are reported only to a client that comes with a checkpoint; a full
              // listing has nothing to take back.
              if (since > 0 && t.seq > since) removed.push_back(t.id);
            }
            // With the tree at 9 and this folder last changed at 4, the answer is cp-4 with folder
            // checkpoints and cp-9 without. It is fixed before paging starts, so a change made
            // between two pages is above it and shows in the next listing.
            page.checkpoint = "cp-" + std::to_string(folder_checkpoints_ ? last : seq_);
          }
          ordered_json items = ordered_json::array();
          std::size_t n = std::min(page.items.size(), page_size_);
          for (std::size_t i = 0; i < n; ++i) {
            auto it = nodes_.find(page.items[i]);
            // A node removed since the first page is passed over; its tombstone is newer than the
            // checkpoint and comes with the next listing.
            if (it != nodes_.end()) items.push_back(ordered_json::parse(item_json(it->second.node)));
          }
          page.items.erase(page.items.begin(), page.items.begin() + static_cast<std::ptrdiff_t>(n));
          // removed is filled on the first page only; pages fetched by cursor carry an empty list.
          ordered_json j{{"items", items}, {"removed", removed}};
          // Exactly one of checkpoint and cursor is set. Five items with a page size of 2 come as
          // 2, 2 and 1, and only the third page has the checkpoint, so a client that stops halfway
          // has none to go on from.
          if (page.items.empty()) {
            j["checkpoint"] = page.checkpoint;
            j["cursor"] = nullptr;
          } else {
            std::string token = "cursor-" + std::to_string(next_id_++);
            cursors_[token] = page;
            j["checkpoint"] = nullptr;
            j["cursor"] = token;
          }
          json_answer(res, j.dump());
        });

  route(api, "GET", "/desktop/v1/download", "GET /desktop/v1/download", false,
        [this, param](const httplib::Request& req, httplib::Response& res) {
          if (!bearer_ok(req)) return refuse(res, 401);
          std::string id;
          if (auto d = param(req, "document")) id = "document:" + *d;
          else if (auto a = param(req, "attachment")) id = "attachment:" + *a;
          else return refuse(res, 400);
          std::string revision = param(req, "revision").value_or("");
          std::lock_guard l(mu_);
          auto it = nodes_.find(id);
          if (it == nodes_.end()) return refuse(res, 404);
          // The node's present revision is compared too, since generated content has no entry
          // among the stored revisions.
          bool known = it->second.node.revision == revision || revisions_[id].count(revision);
          if (!known) return refuse(res, 404);
          std::string token = "t" + std::to_string(next_id_++);
          download_tokens_[token] = {id, revision};
          // The query contains an escape. The content route does not look at it, but the logged
          // target shows whether the client passed the URL on unchanged.
          json_answer(res, ordered_json{{"url", content_base_url() + "/content/" + token + "?sig=a%20b"}}.dump());
        });
  route(*content_, "GET", R"(/content/([^/]+))", "GET /content", true,
        [this](const httplib::Request& req, httplib::Response& res) {
          // The node is copied under the lock and answered after it, so building the answer does
          // not hold up other requests. No credential is asked for here: the token in the path
          // stands for it and can be used again.
          Node node;
          {
            std::lock_guard l(mu_);
            auto t = download_tokens_.find(req.matches[1]);
            if (t == download_tokens_.end()) return refuse(res, 404);
            auto it = nodes_.find(t->second.first);
            if (it == nodes_.end()) return refuse(res, 404);
            node = it->second.node;
            // The document has changed since the token was issued, so the stored bytes of the
            // promised revision are put into the copy. A generated size would take precedence over
            // them and is cleared.
            if (node.revision != t->second.second) {
              node.generated_size.reset();
              node.content = revisions_[node.id][t->second.second];
            }
          }
          content_answer(node, res);
        });

  route(api, "GET", "/desktop/v1/recovery", "GET /desktop/v1/recovery", false,
        [this, param](const httplib::Request& req, httplib::Response& res) {
          if (!bearer_ok(req)) return refuse(res, 401);
          // The revision stays null, with status 200, when no document is named or the document
          // has none. Only an unknown document gives 404.
          ordered_json j{{"revision", nullptr}};
          if (auto d = param(req, "document")) {
            std::lock_guard l(mu_);
            auto it = nodes_.find("document:" + *d);
            if (it == nodes_.end()) return refuse(res, 404);
            if (it->second.node.revision) j["revision"] = *it->second.node.revision;
          }
          json_answer(res, j.dump());
        });

  route(api, "POST", "/desktop/v1/metadata", "POST /desktop/v1/metadata", false,
        [this, json_request](const httplib::Request& req, httplib::Response& res) {
          auto body = json_request(req, res);
          if (!body) return;
          std::string operation = body->value("operation", "");
          std::lock_guard l(mu_);
          // Has to come before the version check: a client that repeats a request still sends the
          // old baseMetadata, and would get 409 for its own successful change.
          if (replay(metadata_answers_, operation, res)) return;
          auto it = nodes_.find(body->value("item", ""));
          if (it == nodes_.end()) return refuse(res, 404);
          // The change must build on the present metadata version. Each success sets a new one
          // below, so of two clients starting from the same version the second is refused.
          if (it->second.node.metadata_version != body->value("baseMetadata", "")) return refuse(res, 409);
          std::string parent = body->value("parent", "");
          if (!nodes_.count(parent)) return refuse(res, 404);
          // The old folder gets its tombstone while the node still names it as parent. A change of
          // name alone leaves none.
          if (parent != it->second.node.parent) tombstones_.push_back({it->first, it->second.node.parent, ++seq_});
          it->second.node.parent = parent;
          it->second.node.name = body->value("displayName", it->second.node.name);
          it->second.node.metadata_version = "m" + std::to_string(next_id_++);
          touch(it->second);
          ordered_json j{{"id", it->first},
                         {"parent", parent},
                         {"name", it->second.node.name},
                         {"metadataVersion", it->second.node.metadata_version}};
          metadata_answers_[operation] = j.dump();
          json_answer(res, j.dump());
        });

  route(api, "POST", "/desktop/v1/folders", "POST /desktop/v1/folders", false,
        [this, json_request](const httplib::Request& req, httplib::Response& res) {
          auto body = json_request(req, res);
          if (!body) return;
          std::string operation = body->value("operation", "");
          std::lock_guard l(mu_);
          if (replay(folder_answers_, operation, res)) return;
          std::string parent = body->value("parent", "");
          auto p = nodes_.find(parent);
          if (p == nodes_.end()) return refuse(res, 404);
          std::string uuid = new_uuid();
          StoredNode& n = nodes_["folder:" + uuid];
          // The new folder takes over the parent's case. It is stored under "folder:" and the
          // uuid, while the answer carries the bare uuid.
          n.node = Node{.id = "folder:" + uuid, .parent = parent, .name = body->value("name", ""), .case_id = p->second.node.case_id};
          touch(n);
          folder_answers_[operation] = ordered_json{{"id", uuid}}.dump();
          json_answer(res, folder_answers_[operation]);
        });

  route(api, "GET", "/desktop/v1/path", "GET /desktop/v1/path", false,
        [this, param](const httplib::Request& req, httplib::Response& res) {
          if (!bearer_ok(req)) return refuse(res, 401);
          auto d = param(req, "document");
          if (!d) return refuse(res, 400);
          std::lock_guard l(mu_);
          auto it = nodes_.find("document:" + *d);
          if (it == nodes_.end()) return refuse(res, 404);
          std::vector<std::string> chain;
          std::string at = it->second.node.parent;
          // The limit of 64 steps ends the walk if folders form a ring. A parent that is not in
          // the tree ends it too, with that id as the last one noted.
          for (int guard = 0; guard < 64 && !at.empty(); ++guard) {
            chain.push_back(at);
            if (at == "root") break;
            auto up = nodes_.find(at);
            if (up == nodes_.end()) break;
            at = up->second.node.parent;
          }
          // Collected from the document upwards and sent from the top down: a document in folder:a
          // below the root gives ["root","folder:a"].
          std::reverse(chain.begin(), chain.end());
          json_answer(res, ordered_json{{"ancestors", chain}}.dump());
        });

  route(api, "POST", "/desktop/v1/writes", "POST /desktop/v1/writes", false,
        [this, json_request](const httplib::Request& req, httplib::Response& res) {
          auto parsed = json_request(req, res);
          if (!parsed) return;
          auto& body = *parsed;
          if (!body.contains("target") || !body["target"].is_object()) return refuse(res, 400);
          std::string operation = body.value("operation", "");
          auto& target = body["target"];
          std::lock_guard l(mu_);
          // The first answer is sent again with the same ids, even if the document has changed
          // since, so a repeated request does not open a second write.
          if (auto done = writes_by_operation_.find(operation); done != writes_by_operation_.end())
            return json_answer(res, done->second.answer);  // the same intent again
          Write w;
          w.operation = operation;
          if (target.contains("documentId")) {
            w.document_id = target.value("documentId", "");
            auto it = nodes_.find("document:" + w.document_id);
            if (it == nodes_.end()) return refuse(res, 404);
            // A new version must start from the present revision. If someone else has confirmed
            // one in the meantime, the client gets 409 here, before any upload.
            if (it->second.node.revision != target.value("baseRevision", "")) return refuse(res, 409);
            w.case_id = it->second.node.case_id && common::parse_uuid(*it->second.node.case_id)
                            ? *it->second.node.case_id
                            : new_uuid();
            // Starts with the present bytes, so a write confirmed without an upload keeps the
            // document's content under a new revision. A new document starts empty.
            w.content = it->second.node.content;
          } else {
            std::string parent = target.value("parent", "");
            auto p = nodes_.find(parent);
            if (p == nodes_.end()) return refuse(res, 404);
            w.document_id = new_uuid();
            w.case_id = p->second.node.case_id && common::parse_uuid(*p->second.node.case_id) ? *p->second.node.case_id
                                                                                                 : new_uuid();
            w.create_parent = parent;
            w.create_name = target.value("name", "");
          }
          // The ids are fixed now, but the tree changes only when the write is confirmed.
          w.upload_id = new_uuid();
          w.version_id = new_uuid();
          ordered_json j{{"uploadId", w.upload_id}, {"caseId", w.case_id}};
          if (hand_out_uploads_) {
            j["upload"] = ordered_json{{"url", content_base_url() + "/upload/" + w.upload_id},
                                       {"contentType", "application/octet-stream"},
                                       {"preconditionHeader", precondition_header_},
                                       {"preconditionValue", precondition_value_}};
          } else {
            // Without an upload to hand out the write counts as uploaded, as confirm refuses one
            // that does not.
            w.uploaded = true;
          }
          j["documentId"] = w.document_id;
          j["versionId"] = w.version_id;
          w.answer = j.dump();
          write_by_upload_[w.upload_id] = operation;
          writes_by_operation_[operation] = w;
          json_answer(res, w.answer);
        });
  route(*content_, "PUT", R"(/upload/([^/]+))", "PUT /upload", true,
        [this](const httplib::Request& req, httplib::Response& res) {
          std::lock_guard l(mu_);
          auto op = write_by_upload_.find(req.matches[1]);
          if (op == write_by_upload_.end()) return refuse(res, 404);
          Write& w = writes_by_operation_[op->second];
          // One upload id takes bytes once. A second PUT gets 412 and does not replace what the
          // first one left, so a client that repeats it can go on to confirm.
          if (w.uploaded) return refuse(res, 412);  // the bytes are already there
          w.uploaded = true;
          w.content = req.body;
          Received r{w.upload_id, req.body, {}};
          for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
          // Kept with all its headers, so a test can check the content type and the precondition
          // through uploads(); this route does not compare them itself.
          received_.push_back(std::move(r));
          res.status = 201;
        });
  route(api, "POST", "/desktop/v1/writes/confirm", "POST /desktop/v1/writes/confirm", false,
        [this, json_request](const httplib::Request& req, httplib::Response& res) {
          auto parsed = json_request(req, res);
          if (!parsed) return;
          auto& body = *parsed;
          if (!body.contains("target") || !body["target"].is_object()) return refuse(res, 400);
          std::lock_guard l(mu_);
          auto it = writes_by_operation_.find(body.value("operation", ""));
          // Operation and upload id must belong together, or an id from another write could
          // confirm this one.
          if (it == writes_by_operation_.end() || it->second.upload_id != body.value("uploadId", ""))
            return refuse(res, 404);
          Write& w = it->second;
          ordered_json answer{{"documentId", w.document_id}, {"versionId", w.version_id}};
          // A write already confirmed answers as before, so a repeated confirm adds no revision
          // and does not touch the tree.
          if (w.confirmed) return json_answer(res, *w.confirmed);
          if (!w.uploaded) return refuse(res, 409);
          const auto& target = body["target"];
          // A new document is confirmed by the case id the write was answered with, a new version
          // by its document id.
          bool matches = w.create_parent ? target.value("caseId", "") == w.case_id
                                         : target.value("documentId", "") == w.document_id;
          if (!matches) return refuse(res, 400);
          // For a new document this creates the node, and its place and name are filled in from
          // the write. An existing one keeps those it has now, even if it was renamed after the
          // write was announced.
          StoredNode& n = nodes_["document:" + w.document_id];
          if (w.create_parent) {
            n.node.id = "document:" + w.document_id;
            n.node.parent = *w.create_parent;
            n.node.name = *w.create_name;
            n.node.case_id = w.case_id;
          }
          // The version id becomes the revision, which is what the next write must give as
          // baseRevision.
          n.node.revision = w.version_id;
          n.node.content = w.content;
          n.node.generated_size.reset();
          revisions_[n.node.id][w.version_id] = w.content;
          // Raises the sequence, so the next listing from an earlier checkpoint shows the new
          // content.
          touch(n);
          w.confirmed = answer.dump();
          json_answer(res, *w.confirmed);
        });
}

}  // namespace quorvane::testsupport
