#include "citius/sync.hpp"

#include "citius/pages/detail.hpp"
#include "citius/pages/html.hpp"
#include "citius/login.hpp"
#include "citius/pages/processos.hpp"
#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/seams.hpp"
#include "common/text/text.hpp"
#include "shell/loop/app.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <set>
#include <system_error>
#include <type_traits>

namespace quorvane::citius {
namespace {

using common::Json;

void put_opt(Json& j, const char* key, const std::optional<std::string>& v) {
  if (v) j[key] = *v;
}

Json obj(std::string_view type) {
  Json j = Json::object();
  j["type"] = std::string(type);
  return j;
}


// The part before the first "-", trimmed; absent when there is no dash.
std::optional<std::string> before_dash(std::string_view s) {
  const auto dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return common::trim_unicode(s.substr(0, dash));
}

}  // namespace

// ---- events -----------------------------------------------------------------------------

namespace {

// One JSON object per event type, its "type" first.

Json event_json(const sync_event::Started&) { return obj("started"); }

Json event_json(const sync_event::UnreadNotifications& e) {
  Json j = obj("unreadNotifications");
  Json list = Json::array();
  for (const auto& n : e.notifications) list.push_back(n);
  j["notifications"] = std::move(list);
  return j;
}

Json event_json(const sync_event::CaseStarted& e) {
  Json j = obj("caseStarted");
  j["caseId"] = e.case_id;
  j["courtCaseNumber"] = e.court_case_number;
  return j;
}

Json event_json(const sync_event::CaseSkipped& e) {
  Json j = obj("caseSkipped");
  j["caseId"] = e.case_id;
  j["reason"] = e.reason;
  return j;
}

Json event_json(const sync_event::CaseMovementsPlanned& e) {
  Json j = obj("caseMovementsPlanned");
  j["caseId"] = e.case_id;
  j["total"] = e.total;
  return j;
}

Json event_json(const sync_event::CaseHeader& e) {
  Json j = obj("caseHeader");
  j["caseId"] = e.case_id;
  put_opt(j, "court", e.court);
  put_opt(j, "courtSection", e.court_section);
  put_opt(j, "species", e.species);
  put_opt(j, "actionValue", e.action_value);
  put_opt(j, "filedAt", e.filed_at);
  return j;
}

Json event_json(const sync_event::Party& e) {
  Json j = obj("party");
  j["caseId"] = e.case_id;
  j["role"] = e.role;
  j["name"] = e.name;
  put_opt(j, "taxId", e.tax_id);
  j["citiusIntervenienteId"] = e.citius_interveniente_id;
  put_opt(j, "parentCitiusIntervenienteId", e.parent_citius_interveniente_id);
  Json contacts = Json::array();
  for (const auto& c : e.contacts) contacts.push_back(c);
  j["contacts"] = std::move(contacts);
  put_opt(j, "email", e.email);
  return j;
}

Json event_json(const sync_event::Movement& e) {
  Json j = obj("movement");
  j["caseId"] = e.case_id;
  j["reference"] = e.reference;
  put_opt(j, "occurredAt", e.occurred_at);
  j["name"] = e.name;
  put_opt(j, "destination", e.destination);
  put_opt(j, "quality", e.quality);
  put_opt(j, "partyName", e.party_name);
  j["isUnread"] = e.is_unread;
  j["willFetchAttachments"] = e.will_fetch_attachments;
  return j;
}

Json event_json(const sync_event::Attachment& e) {
  Json j = obj("attachment");
  j["caseId"] = e.case_id;
  j["reference"] = e.reference;
  j["ordinal"] = e.ordinal;
  j["name"] = e.name;
  j["path"] = e.path;
  return j;
}

// A warning and an error carry the same fields.
template <typename T>
  requires std::is_same_v<T, sync_event::Warning> || std::is_same_v<T, sync_event::Error>
Json event_json(const T& e) {
  Json j = obj(std::is_same_v<T, sync_event::Warning> ? "warning" : "error");
  put_opt(j, "caseId", e.case_id);
  j["message"] = e.message;
  return j;
}

Json event_json(const sync_event::CaseFinished& e) {
  Json j = obj("caseFinished");
  j["caseId"] = e.case_id;
  return j;
}

Json event_json(const sync_event::Done& e) {
  Json j = obj("done");
  j["casesProcessed"] = e.cases_processed;
  j["movementsEmitted"] = e.movements_emitted;
  j["attachmentsEmitted"] = e.attachments_emitted;
  return j;
}

}  // namespace

common::Json citius_sync_event_json(const CitiusSyncEvent& event) {
  return std::visit([](const auto& e) -> Json { return event_json(e); }, event);
}

void emit_citius_sync(shell::App& app, CitiusSyncEvent event) {
  auto sent = app.emit("citius-sync", citius_sync_event_json(event));
  if (!sent) common::logger("quorvane::citius::sync")->warn("failed to emit citius-sync event: {}", sent.error());
}

// ---- unread reference groups --------------------------------------------------------------

UnreadGroups unread_references_by_process(const std::vector<Notification>& notifications) {
  UnreadGroups groups;
  for (const auto& n : notifications) {
    std::string number = common::trim_unicode(n.processo);
    if (number.empty() || n.referencia.empty()) continue;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == number; });
    if (it == groups.end()) {
      groups.emplace_back(std::move(number), std::unordered_set<std::string>{});
      it = std::prev(groups.end());
    }
    it->second.insert(n.referencia);
  }
  return groups;
}

std::unordered_set<std::string> unread_references_for_case(const UnreadGroups& groups, std::string_view case_number) {
  const std::string wanted = common::trim_unicode(case_number);
  const auto wanted_head = before_dash(wanted);
  std::unordered_set<std::string> out;
  for (const auto& [key, refs] : groups) {
    bool match = common::ascii_iequal(key, wanted);
    if (!match) {
      const auto key_head = before_dash(key);
      match = key_head && common::ascii_iequal(*key_head, wanted);
    }
    if (!match) match = wanted_head && common::ascii_iequal(*wanted_head, key);
    if (match) out.insert(refs.begin(), refs.end());
  }
  return out;
}

// ---- the run ------------------------------------------------------------------------------

CitiusResult<std::filesystem::path> citius_attachments_dir(const shell::App& app) {
  auto cache = app.paths().app_cache_dir();
  if (!cache) {
    return std::unexpected(
        new_citius_error(CitiusErrorCode::UnexpectedResponse, "failed to resolve app cache dir: " + cache.error()));
  }
  std::filesystem::path dir = *cache / "citius";
  if (auto made = common::create_private_dirs(dir); !made) {
    return std::unexpected(new_citius_error(CitiusErrorCode::UnexpectedResponse,
                                            "failed to create citius attachments dir: " + common::os_error_text(made.error())));
  }
  return dir;
}

namespace {

std::size_t history_page_bound() {
  const auto seam = common::test_seam("CITIUS_HISTORY_PAGES");
  if (!seam) return kMaxHistoryPages;
  const auto n = std::strtoull(seam->c_str(), nullptr, 10);
  return n > 0 ? static_cast<std::size_t>(n) : kMaxHistoryPages;
}

// The documents of one movement reported after its "movement" event: each saved one, and
// what kept the others out.
void report_documents(shell::App& app, const std::string& case_id, const std::string& reference,
                      CitiusResult<MovementDocuments>& docs, std::uint32_t& attachments_emitted) {
  if (!docs) {
    emit_citius_sync(app, sync_event::Warning{case_id, "failed to download attachments for " + reference + ": " +
                                                           docs.error().message});
    return;
  }
  if (docs->saved.empty()) {
    // Each cause once per document, the first ones only: a popup may list very many.
    constexpr std::size_t kCausesShown = 10;
    std::string causes;
    for (std::size_t i = 0; i < docs->left_out.size() && i < kCausesShown; ++i) {
      causes += (i ? "; " : ": ") + docs->left_out[i].name + ": " + docs->left_out[i].cause;
    }
    if (docs->left_out.size() > kCausesShown)
      causes += "; and " + std::to_string(docs->left_out.size() - kCausesShown) + " more";
    emit_citius_sync(app, sync_event::Warning{case_id, "movement " + reference +
                                                           " has a Doc link but attachments were not downloadable" +
                                                           causes});
    return;
  }
  for (auto& d : docs->saved) {
    emit_citius_sync(app, sync_event::Attachment{case_id, reference, d.ordinal, std::move(d.name),
                                                 utf8_lossy(d.path.string())});
    ++attachments_emitted;
  }
  for (const auto& l : docs->left_out) {
    emit_citius_sync(app, sync_event::Warning{case_id, "movement " + reference + ": " + l.name +
                                                           " was not downloadable: " + l.cause});
  }
}

// Header. A session that is gone (and could not be had again) ends the case: what the
// pages would say is unknown, not missing. False when the portal refuses the case.
CitiusResult<bool> report_header(shell::App& app, CitiusClient& client, const std::string& case_id,
                                 const ProcessRef& process) {
  auto header = fetch_case_header(client, process.id, process.unit_id);
  if (!header) {
    if (is_session_error(header.error())) return std::unexpected(header.error());
    emit_citius_sync(app, sync_event::Warning{case_id, "failed to fetch case header: " + header.error().message});
  } else if (auto* refusal = std::get_if<CaseHeaderRefusal>(&*header)) {
    emit_citius_sync(app, sync_event::CaseSkipped{case_id, refusal->reason});
    return false;
  } else {
    const auto& h = std::get<citius::CaseHeader>(*header);
    emit_citius_sync(app,
                     sync_event::CaseHeader{case_id, h.court, h.court_section, h.species, h.action_value, h.filed_at});
  }
  return true;
}

// Parties, all read before the first is reported.
CitiusResult<void> report_parties(shell::App& app, CitiusClient& client, const std::string& case_id,
                                  const ProcessRef& process) {
  auto parties = fetch_parties(client, process.id, process.unit_id);
  if (!parties) {
    if (is_session_error(parties.error())) return std::unexpected(parties.error());
    emit_citius_sync(app, sync_event::Warning{case_id, "failed to fetch parties: " + parties.error().message});
  } else {
    for (auto& p : *parties) {
      emit_citius_sync(app, sync_event::Party{case_id, std::move(p.node.role), std::move(p.node.name),
                                              std::move(p.details.tax_id), std::move(p.node.id),
                                              std::move(p.node.parent), std::move(p.details.contacts),
                                              std::move(p.details.email)});
    }
  }
  return {};
}

// The movements a run reports for a case, oldest first, and, when the history went on past
// the page bound, why the case is not finished.
struct Plan {
  std::vector<HistoryEntry> movements;
  std::optional<CitiusError> incomplete;
};

// History, up to the first movement the web interface holds, oldest first. A walk that could
// not read its pages to that point fails the case: movements reported without the older ones
// would stop every later walk before them. One that reached its page bound reports what it
// read (the newest movements; no further run could read past them) and leaves the case
// unfinished.
CitiusResult<Plan> plan_movements(shell::App& app, CitiusClient& client, const std::string& case_id,
                                  const ProcessRef& process, const std::set<std::string>& known) {
  const std::size_t page_bound = history_page_bound();
  auto history = fetch_history(client, process.id, process.unit_id, known, page_bound);
  if (!history) return std::unexpected(history.error());
  Plan plan;
  if (history->reached_page_cap) {
    plan.incomplete = new_citius_error(CitiusErrorCode::UnexpectedResponse,
                                       "history goes on past its first " + std::to_string(page_bound) +
                                           " pages: its newest " + std::to_string(history->entries.size()) +
                                           " movements were reported, the older ones were not read");
  }
  // The portal lists the newest act first: oldest first for the web interface.
  plan.movements = std::move(history->entries);
  std::reverse(plan.movements.begin(), plan.movements.end());
  emit_citius_sync(app, sync_event::CaseMovementsPlanned{case_id, static_cast<std::uint32_t>(plan.movements.size())});
  return plan;
}

// The pause after an owed document's `tries` failed tries: none after the first (the next
// run tries it), then ten minutes (or the test seam's seconds) doubling, at most a day.
std::int64_t retry_pause(std::uint32_t tries) {
  if (tries <= 1) return 0;
  std::int64_t base = 600;
  if (const auto seam = common::test_seam("CITIUS_RETRY_SECONDS")) base = std::strtoll(seam->c_str(), nullptr, 10);
  const std::int64_t pause = base << std::min<std::uint32_t>(tries - 2, 20);
  return std::min<std::int64_t>(pause, 86400);
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "2024-03-05": the UTC day of a Unix time.
std::string day_of(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return out;
}

std::string owed_label(const OwedDocument& o) { return o.every ? std::string("its documents") : o.name; }

bool aged(const OwedDocument& o, std::int64_t now) { return now - o.since >= kOwedFor.count(); }

// What a movement's walk left owed: every document when none was seen (the walk failed, or
// the popup was the error page), else each one left out at its place, with the ordinals
// after the saved ones. `since` and `tries` carry an earlier run's count on.
void owe(std::vector<OwedDocument>& owed, const std::string& reference, const std::string& link,
         const CitiusResult<MovementDocuments>& docs, std::uint32_t first_ordinal, std::int64_t since,
         std::uint32_t tries, std::int64_t now) {
  const std::int64_t due = now + retry_pause(tries);
  if (!docs || docs->popup_unread) {
    const std::string cause = !docs ? docs.error().message : docs->left_out.front().cause;
    owed.push_back({reference, link, true, {}, "", first_ordinal, since, tries, due, cause});
    return;
  }
  std::uint32_t next = first_ordinal + static_cast<std::uint32_t>(docs->saved.size());
  for (const auto& l : docs->left_out) owed.push_back({reference, link, false, l.place, l.name, next++, since, tries, due, l.cause});
}

// Movements and their documents. The documents are fetched before the movement is
// reported, and the movement goes out together with them; those that could not be had are
// owed to it, and written down as owed before the movement goes out: a list that cannot be
// written fails the case there, so that the next run reads the movement again.
CitiusResult<void> report_movements(shell::App& app, CitiusClient& client, const std::string& case_id,
                                    std::vector<HistoryEntry>& planned,
                                    const std::unordered_set<std::string>& unread_refs, bool fetch_unread,
                                    DocumentRecords& documents, std::vector<OwedDocument>& owed,
                                    std::uint32_t& movements_emitted, std::uint32_t& attachments_emitted) {
  const DocumentTarget target{documents.folder(),
                              [&](std::string_view reference, const std::filesystem::path& file, std::uint32_t ordinal,
                                  std::string_view name) { return documents.note(case_id, reference, file, ordinal, name); },
                              {},
                              0};
  for (auto& row : planned) {
    const bool is_unread = !unread_refs.empty() && unread_refs.contains(row.reference);
    const bool fetch = row.document_link.has_value() && (!is_unread || fetch_unread);
    std::optional<CitiusResult<MovementDocuments>> docs;
    if (fetch) {
      docs = fetch_movement_documents(client, *row.document_link, row.reference, target);
      if (!*docs && is_session_error(docs->error())) return std::unexpected(docs->error());
    }
    // A movement read afresh owes what this walk left, whatever an earlier run owed it.
    const std::size_t before = owed.size();
    const auto dropped = std::erase_if(owed, [&](const OwedDocument& o) { return o.reference == row.reference; });
    const std::int64_t now = now_seconds();
    if (docs) owe(owed, row.reference, *row.document_link, *docs, 0, now, 1, now);
    if (dropped > 0 || owed.size() != before - dropped) {
      if (auto written = documents.set_owed(case_id, owed); !written) return std::unexpected(written.error());
    }
    emit_citius_sync(app, sync_event::Movement{case_id, row.reference, row.occurred_at, row.name, row.destination,
                                               row.quality, row.party_name, is_unread, fetch});
    ++movements_emitted;
    common::durable_step("movement sent");
    if (docs) {
      report_documents(app, case_id, row.reference, *docs, attachments_emitted);
      if (*docs && !(*docs)->saved.empty()) documents.reported(case_id, row.reference);
    }
    common::durable_step("movement reported");
  }
  return {};
}

// One owed movement's documents tried again: every document when its popup was not read
// before, otherwise only those at the places owed. What the walk left stays owed, with its
// tries counted on; what has been owed for kOwedFor and failed again is given up.
CitiusResult<void> fetch_owed_movement(shell::App& app, CitiusClient& client, const std::string& case_id,
                                       std::vector<OwedDocument> mine, DocumentRecords& documents,
                                       std::vector<OwedDocument>& owed, std::uint32_t& attachments_emitted,
                                       std::int64_t now) {
  const std::string reference = mine.front().reference;
  const std::string link = mine.front().link;
  const auto every = std::find_if(mine.begin(), mine.end(), [](const OwedDocument& o) { return o.every; });
  DocumentTarget target{documents.folder(),
                        [&](std::string_view ref, const std::filesystem::path& file, std::uint32_t ordinal,
                            std::string_view name) { return documents.note(case_id, ref, file, ordinal, name); },
                        {},
                        every != mine.end() ? every->ordinal : 0};
  if (every == mine.end()) {
    target.only.emplace();
    for (const auto& o : mine) target.only->emplace(o.place, o.ordinal);
  }
  auto docs = fetch_movement_documents(client, link, reference, target);
  if (!docs && is_session_error(docs.error())) {
    owed.insert(owed.end(), mine.begin(), mine.end());
    if (auto written = documents.set_owed(case_id, owed); !written) return std::unexpected(written.error());
    return std::unexpected(docs.error());
  }
  std::uint32_t tries = 0;
  std::int64_t since = now;
  for (const auto& o : mine) {
    tries = std::max(tries, o.tries);
    since = std::min(since, o.since);
  }
  std::vector<OwedDocument> still;
  if (every != mine.end()) {
    owe(still, reference, link, docs, every->ordinal, since, tries + 1, now);
  } else {
    const std::string cause = !docs ? docs.error().message : docs->popup_unread ? docs->left_out.front().cause : "";
    for (auto o : mine) {
      if (docs && !docs->popup_unread) {
        const bool saved = std::any_of(docs->saved.begin(), docs->saved.end(),
                                       [&](const SavedDocument& d) { return d.place == o.place; });
        const auto left = std::find_if(docs->left_out.begin(), docs->left_out.end(),
                                       [&](const LeftOutDocument& l) { return l.place == o.place; });
        if (saved) continue;
        if (left == docs->left_out.end()) {
          emit_citius_sync(app, sync_event::Warning{case_id, "movement " + reference + ": " + owed_label(o) +
                                                                 " is no longer listed by the portal"});
          continue;
        }
        o.cause = left->cause;
      } else {
        o.cause = cause;
      }
      o.tries = tries + 1;
      o.due = now + retry_pause(o.tries);
      still.push_back(std::move(o));
    }
  }
  for (auto& o : still) {
    if (!aged(o, now)) {
      owed.push_back(std::move(o));
      continue;
    }
    emit_citius_sync(app, sync_event::Warning{case_id, "movement " + reference + ": " + owed_label(o) +
                                                           " was given up, owed since " + day_of(o.since) + ": " +
                                                           o.cause});
  }
  if (auto written = documents.set_owed(case_id, owed); !written) {
    // Not reported and still owed as before: the next run asks for them again.
    if (docs)
      for (const auto& d : docs->saved) ::unlink(d.path.c_str());
    return std::unexpected(written.error());
  }
  if (docs && !docs->saved.empty()) {
    for (auto& d : docs->saved) {
      emit_citius_sync(app, sync_event::Attachment{case_id, reference, d.ordinal, std::move(d.name),
                                                   utf8_lossy(d.path.string())});
      ++attachments_emitted;
    }
    documents.reported(case_id, reference);
  }
  common::durable_step("owed documents reported");
  return {};
}

// The documents owed to movements the web interface already holds, tried again when due:
// each that arrives is reported as an "attachment" of its movement. Every one still owed
// after that is told to the page once a run, with how long it has been owed and why.
CitiusResult<void> fetch_owed(shell::App& app, CitiusClient& client, const std::string& case_id,
                              const std::vector<HistoryEntry>& planned, DocumentRecords& documents,
                              std::vector<OwedDocument>& owed, std::uint32_t& attachments_emitted) {
  std::set<std::string> fresh;
  for (const auto& row : planned) fresh.insert(row.reference);
  const std::int64_t now = now_seconds();
  std::map<std::pair<std::string, std::string>, bool> movements;  // (reference, link) -> due
  for (const auto& o : owed)
    if (!fresh.contains(o.reference)) movements[{o.reference, o.link}] |= o.due <= now;
  for (const auto& [movement, due] : movements) {
    if (!due) continue;
    std::vector<OwedDocument> mine;
    std::erase_if(owed, [&](const OwedDocument& o) {
      if (o.reference != movement.first || o.link != movement.second) return false;
      mine.push_back(o);
      return true;
    });
    if (auto r = fetch_owed_movement(app, client, case_id, std::move(mine), documents, owed, attachments_emitted, now);
        !r)
      return r;
  }
  for (const auto& o : owed) {
    if (fresh.contains(o.reference)) continue;  // told with its movement this run
    emit_citius_sync(app, sync_event::Warning{case_id, "movement " + o.reference + ": " + owed_label(o) +
                                                           " is still owed since " + day_of(o.since) + ": " +
                                                           o.cause});
  }
  return {};
}

}  // namespace

CitiusResult<bool> sync_case(shell::App& app, CitiusClient& client, const SyncCaseOptions& c,
                             const UnreadGroups& unread, bool fetch_unread, DocumentRecords& documents,
                             std::uint32_t& movements_emitted, std::uint32_t& attachments_emitted) {
  // 1. Search.
  auto found = find_process(client, c.court_case_number);
  if (!found) return std::unexpected(found.error());
  if (!*found) {
    emit_citius_sync(app, sync_event::CaseSkipped{c.case_id, "process not found in CITIUS Processos search"});
    return false;
  }
  const ProcessRef process = std::move(**found);

  // 2. Header.
  auto header = report_header(app, client, c.case_id, process);
  if (!header) return std::unexpected(header.error());
  if (!*header) return false;

  // 3. Parties.
  if (auto parties = report_parties(app, client, c.case_id, process); !parties)
    return std::unexpected(parties.error());

  // 4. Reference sets; and the documents an earlier, unfinished run of this case left for
  // movements the web interface does not hold are gone before they are fetched again.
  const std::set<std::string> known(c.known_references.begin(), c.known_references.end());
  const auto unread_refs = unread_references_for_case(unread, c.court_case_number);
  auto unreported = documents.settle(c.case_id, known);

  // 5-6. History, oldest first.
  auto plan = plan_movements(app, client, c.case_id, process, known);
  if (!plan) return std::unexpected(plan.error());
  std::vector<HistoryEntry>* planned = &plan->movements;

  // 7. Movements and their documents, then what earlier runs could not have of them.
  auto owed_before = documents.owed(c.case_id);
  if (!owed_before) return std::unexpected(owed_before.error());
  std::vector<OwedDocument> owed = std::move(*owed_before);
  if (auto reported = report_movements(app, client, c.case_id, *planned, unread_refs, fetch_unread, documents,
                                       owed, movements_emitted, attachments_emitted);
      !reported)
    return std::unexpected(reported.error());
  if (auto late = fetch_owed(app, client, c.case_id, *planned, documents, owed, attachments_emitted); !late)
    return std::unexpected(late.error());
  // Documents a run killed between a movement and its documents had saved but not reported.
  std::set<std::string> late_movements;
  for (auto& d : unreported) {
    emit_citius_sync(app, sync_event::Attachment{c.case_id, d.reference, *d.ordinal, std::move(d.name),
                                                 utf8_lossy((documents.folder() / d.file).string())});
    ++attachments_emitted;
    late_movements.insert(d.reference);
  }
  for (const auto& r : late_movements) documents.reported(c.case_id, r);
  if (plan->incomplete) return std::unexpected(*plan->incomplete);
  return true;
}

CitiusResult<void> run_sync(shell::App& app, commands::CitiusState& state, platform::CredentialStore& store,
                            const SyncOptions& options) {
  auto client = state.client.lock();
  emit_citius_sync(app, sync_event::Started{});

  // Whatever ends the run before the cases, the web interface has seen "started" and waits
  // for the run's end: it gets the error and a "done" with nothing counted.
  auto fail = [&](CitiusError e) -> CitiusResult<void> {
    emit_citius_sync(app, sync_event::Error{std::nullopt, e.message});
    emit_citius_sync(app, sync_event::Done{});
    return std::unexpected(std::move(e));
  };

  auto folder = citius_attachments_dir(app);
  if (!folder) return fail(folder.error());
  DocumentRecords documents = DocumentRecords::open(*folder);

  auto credentials = load_citius_credentials(store);
  if (!credentials) return fail(credentials.error());
  if (!*credentials) {
    return fail(new_citius_error(CitiusErrorCode::NotConfigured, "CITIUS credentials are not configured"));
  }
  if (auto in = login(*client, **credentials); !in) return fail(in.error());
  // A session the portal drops during the run is had again once per request that meets it.
  SessionRenewal renewal(*client, sign_in_with(**credentials));

  std::vector<Notification> notifications;
  if (auto read = fetch_unread_notifications(*client); read) {
    notifications = std::move(*read);
    emit_citius_sync(app, sync_event::UnreadNotifications{notifications});
  } else {
    emit_citius_sync(app,
                     sync_event::Warning{std::nullopt, "failed to fetch unread notifications: " + read.error().message});
  }
  const UnreadGroups unread = unread_references_by_process(notifications);

  sync_event::Done totals;
  try {
    for (const auto& c : options.cases) {
      emit_citius_sync(app, sync_event::CaseStarted{c.case_id, c.court_case_number});
      auto processed = sync_case(app, *client, c, unread, options.fetch_unread, documents, totals.movements_emitted,
                                 totals.attachments_emitted);
      if (!processed) {
        emit_citius_sync(app, sync_event::Error{c.case_id, processed.error().message});
      } else if (*processed) {
        ++totals.cases_processed;
        emit_citius_sync(app, sync_event::CaseFinished{c.case_id});
        common::durable_step("case finished reported");
        documents.finished(c.case_id);
      }
    }
  } catch (const std::exception& e) {
    // A library failure (memory, file system) ends the run, but the run still ends visibly.
    CitiusError error = new_citius_error(CitiusErrorCode::UnexpectedResponse,
                                         std::string("case synchronisation failed: ") + e.what());
    emit_citius_sync(app, sync_event::Error{std::nullopt, error.message});
    emit_citius_sync(app, totals);
    return std::unexpected(std::move(error));
  }
  emit_citius_sync(app, totals);
  return {};
}

}  // namespace quorvane::citius
