/*
 * Signs in to the portal, lists the active processes and reports them one by one as
 * "citius-import" events. Control runs from citius_import_active_processes, which takes the lock,
 * to run_import, which signs in, lists the processes and hands them to report_processes. Each
 * event passes through emit_citius_import, which turns it into JSON and sends it. An expected
 * failure is both told as an "error" event, followed by "done", and returned to the caller.
 */
#include "citius/import.hpp"

#include "citius/login.hpp"
#include "citius/pages/parties.hpp"
#include "citius/pages/processos.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "shell/loop/app.hpp"

#include <type_traits>

namespace quorvane::citius {

common::Json citius_import_event_json(const CitiusImportEvent& event) {
  using namespace import_event;
  using common::Json;
  return std::visit(
      [](const auto& e) -> Json {
        using T = std::decay_t<decltype(e)>;
        Json j = Json::object();
        if constexpr (std::is_same_v<T, Started>) {
          j["type"] = "started";
        } else if constexpr (std::is_same_v<T, Process>) {
          j["type"] = "process";
          j["courtCaseNumber"] = e.court_case_number;
          j["label"] = e.label;
          // Set before the loop so that a process without addresses still carries an empty array,
          // not a missing key.
          j["lawyerEmails"] = Json::array();
          for (const auto& m : e.lawyer_emails) j["lawyerEmails"].push_back(m);
        } else if constexpr (std::is_same_v<T, Warning> || std::is_same_v<T, Error>) {
          j["type"] = std::is_same_v<T, Warning> ? "warning" : "error";
          // The key is left out when the event concerns the whole run and not one process.
          if (e.court_case_number) j["courtCaseNumber"] = *e.court_case_number;
          j["message"] = e.message;
        } else {
          // The last branch takes whatever the tests above did not match, so a kind newly added to
          // the variant stops the build here until it gets its own branch.
          static_assert(std::is_same_v<T, Done>);
          j["type"] = "done";
          j["processesEmitted"] = e.processes_emitted;
        }
        return j;
      },
      event);
}

void emit_citius_import(shell::App& app, CitiusImportEvent event) {
  auto sent = app.emit("citius-import", citius_import_event_json(event));
  if (!sent) common::logger("quorvane::citius::import")->warn("failed to emit citius-import event: {}", sent.error());
}

namespace {

// Credentials and log-in: a failure here ends the import.
CitiusResult<CitiusCredentials> signed_in(CitiusClient& client, platform::CredentialStore& store) {
  // The result has two layers: the outer one fails when the store cannot be read, the inner one is
  // empty when nothing is stored.
  auto credentials = load_citius_credentials(store);
  if (!credentials) return std::unexpected(credentials.error());
  if (!*credentials) {
    return std::unexpected(new_citius_error(CitiusErrorCode::NotConfigured, "CITIUS credentials are not configured"));
  }
  if (auto in = login(client, **credentials); !in) return std::unexpected(in.error());
  // Moved out only after login has read them; run_import needs them again for the session renewal.
  return std::move(**credentials);
}

// One "process" event (or a warning) per process of the tree, counted in `emitted`. A
// session that is gone and could not be had again ends the import there: every process
// after it would be reported without its lawyers' addresses.
CitiusResult<void> report_processes(shell::App& app, CitiusClient& client, const std::vector<ProcessRef>& processes,
                                    std::uint32_t& emitted) {
  for (const auto& p : processes) {
    std::string number = case_number_of_label(p.label);
    // A process without a number gives a warning only: no "process" event, and it is not counted.
    if (number.empty()) {
      emit_citius_import(app, import_event::Warning{std::nullopt, "skipping process with empty number: " + p.label});
      continue;
    }
    std::vector<std::string> emails;
    // Only a session error stops the loop. Another failure gives a warning, and the process is
    // still reported and counted, with an empty address list. With three processes, one without a
    // number and one whose addresses fail, the events are two warnings and two processes, and
    // `emitted` ends at 2.
    if (auto found = fetch_lawyer_emails(client, p.id, p.unit_id); found) {
      emails = std::move(*found);
    } else if (is_session_error(found.error())) {
      return std::unexpected(found.error());
    } else {
      emit_citius_import(app, import_event::Warning{number, "failed to fetch Mandat\xC3\xA1rio emails for " + number +
                                                                ": " + found.error().message});
    }
    // `number` is moved here because this is its last use; the warnings above still need it.
    emit_citius_import(app, import_event::Process{std::move(number), p.label, std::move(emails)});
    ++emitted;
  }
  return {};
}

}  // namespace

CitiusResult<void> run_import(shell::App& app, CitiusClient& client, platform::CredentialStore& store) {
  emit_citius_import(app, import_event::Started{});
  auto credentials = signed_in(client, store);
  if (!credentials) {
    emit_citius_import(app, import_event::Error{std::nullopt, credentials.error().message});
    emit_citius_import(app, import_event::Done{0});
    return std::unexpected(credentials.error());
  }
  // A session the portal drops during the import is had again once per request that meets it.
  SessionRenewal renewal(client, sign_in_with(*credentials));
  // The whole list is read before the first "process" event, so a failure here can truthfully
  // report 0.
  auto processes = list_active_processes(client);
  if (!processes) {
    emit_citius_import(app, import_event::Error{std::nullopt, processes.error().message});
    emit_citius_import(app, import_event::Done{0});
    return std::unexpected(processes.error());
  }
  std::uint32_t emitted = 0;
  try {
    if (auto reported = report_processes(app, client, *processes, emitted); !reported) {
      emit_citius_import(app, import_event::Error{std::nullopt, reported.error().message});
      // `emitted` was raised by reference, so a session lost at the third process, after two were
      // reported, still gives 2 here.
      emit_citius_import(app, import_event::Done{emitted});
      return std::unexpected(reported.error());
    }
  } catch (const std::exception& e) {
    // A library failure ends the import, but the import still ends visibly.
    CitiusError error =
        new_citius_error(CitiusErrorCode::UnexpectedResponse, std::string("import failed: ") + e.what());
    emit_citius_import(app, import_event::Error{std::nullopt, error.message});
    emit_citius_import(app, import_event::Done{0});
    return std::unexpected(std::move(error));
  }
  emit_citius_import(app, import_event::Done{emitted});
  return {};
}

CitiusResult<void> citius_import_active_processes(shell::App& app, commands::CitiusState& state,
                                                  platform::CredentialStore& store) {
  auto client = state.client.lock();  // held until after "done"
  // run_import gets the client and not the state, so it works under the lock taken above and does
  // not take it again.
  return run_import(app, *client, store);
}

}  // namespace quorvane::citius
