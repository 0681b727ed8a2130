#pragma once
// A Microsoft 365 mailbox of our own on 127.0.0.1, over the HTTPS peer of graph_server.hpp:
// the identity platform's token endpoint, the profile, the folder listings and single
// folders (the top folders under a root folder of their own), delta queries
// (states that can be made to expire), back-fill queries and message content. Tests change
// the mailbox between runs (arrivals, deletions, moves, read marks, renames, folders
// deleted), choose how it misbehaves, and read back what it served.
#include "support/graph_server.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::testsupport {

class FakeGraph {
 public:
  struct Behaviour {
    // Items of a delta page: the client's odata.maxpagesize when honoured (at most
    // page_size when none is asked for), else always page_size.
    bool honour_page_size = true;
    std::size_t page_size = 10;
    // The first round of a delta query lists only the newest this-many messages, all on one
    // page (a full last page), as a service that hands older ones to a back-fill would.
    std::optional<std::size_t> initial_round_cap;
    std::size_t folder_page_size = 100;
  };

  FakeGraph();
  ~FakeGraph();
  FakeGraph(const FakeGraph&) = delete;
  FakeGraph& operator=(const FakeGraph&) = delete;

  GraphServer& server() { return server_; }

  // Folders: a top folder when parent is empty.
  void add_folder(const std::string& id, const std::string& name, const std::string& parent = "",
                  const std::optional<std::string>& well_known = std::nullopt);
  void rename_folder(const std::string& id, const std::string& name);
  // The folder with its messages and subfolders; asking for it answers 404 from now on.
  void delete_folder(const std::string& id);

  // Messages. An empty id gets "m<n>"; an empty raw a small message of its own whose
  // Subject is the id.
  std::string add_message(const std::string& folder, const std::string& received, std::string id = "",
                          std::string raw = "");
  void delete_message(const std::string& id);
  void move_message(const std::string& id, const std::string& folder);
  void mark_read(const std::string& id);
  // The content request of this message answers this instead (until cleared).
  void set_content(const std::string& id, PeerReply reply);
  void clear_content(const std::string& id);

  // Every delta state handed out so far answers 410 Gone from now on.
  void expire_delta_states();
  // Every access token handed out so far answers 401 from now on; a refresh gives a new one.
  void revoke_access_tokens();
  void set_behaviour(const Behaviour& behaviour);
  // Asked before the mailbox answers a request; a reply given is sent instead.
  void set_intercept(std::function<std::optional<PeerReply>(const RecordedRequest&)> intercept);

  // Message id → folder id, of everything the mailbox holds.
  std::map<std::string, std::string> messages() const;
  std::string folder_path(const std::string& folder_id) const;
  std::string raw_of(const std::string& id) const;

  std::size_t downloads_of(const std::string& id) const;
  std::size_t downloads() const;
  std::size_t requests() const;
  std::uint64_t bytes_served() const;  // answer bodies
  void reset_counts();

  struct State;

 private:
  PeerReply answer(const RecordedRequest& r);
  GraphServer server_;
  std::unique_ptr<State> state_;
};

}  // namespace quorvane::testsupport
