/*
 * Turns a page call into one call on the round-trip, Python, decision-server or Blender code and
 * packs what comes back into a reply. A body reads its named arguments and managed states first,
 * and the first QM_TRY that fails ends it with that error, so the work starts only with complete
 * input. Values go back as JSON, file contents as raw bytes, and work with nothing to tell as a
 * null reply. The bodies keep nothing between calls; what must last, such as the download registry
 * and the running job, lives in the managed states.
 */
#include "lib/commands_round_trip.h"

#include "ai_read/commands.h"
#include "blender/blender.h"
#include "lib/commands_import.h"
#include "lib/dispatcher.h"
#include "local_ai/manager/state.h"
#include "python_env/registry.h"
#include "python_job/jobs.h"
#include "python_models/commands.h"
#include "tavik_python/server.h"
#include "round_trip/apps.h"
#include "round_trip/work.h"

namespace qm::lib {

namespace rt = round_trip;

// The answer is a plain value and not a Result, so this row has no error of its own to pass on.
Result<shell::Reply> round_trip_available_command(Call&) { return json_reply(rt::round_trip_available()); }

// Only a missing or malformed "patterns" argument ends this with an error; the search result
// itself is returned as it is.
Result<shell::Reply> round_trip_find_apps_command(Call& c) {
  QM_TRY(auto patterns, c.value<std::vector<rt::AppPattern>>("patterns"));
  return json_reply(rt::round_trip_find_apps(patterns));
}

Result<shell::Reply> round_trip_check_app_command(Call& c) {
  QM_TRY(std::string path, c.value<std::string>("path"));
  QM_TRY(auto found, rt::check_editor_app(path));
  return json_reply(found);
}

// The dialogs object is kept in a local because the picker takes a reference to it: it has to live
// until the pick returns.
Result<shell::Reply> round_trip_pick_app_command(Call& c) {
  QM_TRY(std::string title, c.value<std::string>("title"));
  auto dialogs = file_dialogs(c.app());
  QM_TRY(auto picked, rt::round_trip_pick_app(*dialogs, c.app().path(), title));
  return json_reply(picked);
}

// The payload goes on whole, with no named keys read here, so judging its content is left to
// round_trip_begin.
Result<shell::Reply> round_trip_begin_command(Call& c) {
  QM_TRY(auto begun, rt::round_trip_begin(c.app().path(), c.invoke().payload()));
  return json_reply(begun);
}

// "appPath" may be left out and is then passed on as an empty optional, while "file" and "launch"
// are required. An error in "appPath" is reported ahead of one in the other two, as it is read
// first.
Result<shell::Reply> round_trip_open_command(Call& c) {
  QM_TRY(std::optional<std::string> app_path, c.optional<std::string>("appPath"));
  QM_TRY(std::string file, c.value<std::string>("file"));
  QM_TRY(std::string launch, c.value<std::string>("launch"));
  QM_TRY_VOID(rt::round_trip_open(c.app().path(), app_path, file, launch));
  return null_reply();
}

Result<shell::Reply> round_trip_scan_command(Call& c) {
  QM_TRY(std::string dir, c.value<std::string>("dir"));
  QM_TRY(auto files, rt::round_trip_scan(c.app().path(), dir));
  return json_reply(files);
}

// The file's bytes are moved into a raw reply, which spares them a JSON encoding.
Result<shell::Reply> round_trip_read_command(Call& c) {
  QM_TRY(std::string path, c.value<std::string>("path"));
  QM_TRY(std::string bytes, rt::round_trip_read(c.app().path(), path));
  return shell::Reply::raw(std::move(bytes));
}

Result<shell::Reply> round_trip_end_command(Call& c) {
  QM_TRY(std::string dir, c.value<std::string>("dir"));
  QM_TRY_VOID(rt::round_trip_end(c.app().path(), dir));
  return null_reply();
}

// A missing "locale" is no error; the reader receives an empty optional.
Result<shell::Reply> ai_read_file_command(Call& c) {
  QM_TRY(std::string path, c.value<std::string>("path"));
  QM_TRY(std::optional<std::string> locale, c.optional<std::string>("locale"));
  QM_TRY(std::string bytes, ai_read::ai_read_file(c.app(), path, locale));
  return shell::Reply::raw(std::move(bytes));
}

Result<shell::Reply> python_scan_command(Call& c) { return json_reply(python_env::python_scan(c.app())); }

Result<shell::Reply> python_add_command(Call& c) {
  QM_TRY(std::string title, c.value<std::string>("title"));
  auto dialogs = file_dialogs(c.app());
  QM_TRY(auto added, python_env::python_add(c.app(), *dialogs, title));
  return json_reply(added);
}

Result<shell::Reply> python_remove_command(Call& c) {
  QM_TRY(std::string path, c.value<std::string>("path"));
  QM_TRY_VOID(python_env::python_remove(c.app(), path));
  return null_reply();
}

Result<shell::Reply> python_model_info_command(Call& c) {
  QM_TRY(std::string model, c.value<std::string>("model"));
  QM_TRY(auto info, python_models::python_model_info(c.app().path(), model));
  return json_reply(info);
}

// Progress leaves through the "onEvent" channel, which is moved into the sender and cannot be used
// here afterwards. The result is a flag: a cancelled download is a successful call whose reply
// says so, and only a real failure becomes an error.
Result<shell::Reply> python_model_download_command(Call& c) {
  QM_TRY(std::string model, c.value<std::string>("model"));
  QM_TRY(std::optional<std::string> token, c.optional<std::string>("hfToken"));
  QM_TRY(shell::Channel channel, c.channel("onEvent"));
  QM_TRY(local_ai::LocalAiState * state, c.state<local_ai::LocalAiState>());
  QM_TRY(bool cancelled, python_models::python_model_download(c.app().path(), state->download_registry, model, token,
                                                              channel_sender<local_ai::DlEvent>(std::move(channel))));
  return outcome_reply(cancelled);
}

// Cancelling works through the same download registry that python_model_download_command hands to
// its download, so both must use the one LocalAiState.
Result<shell::Reply> python_model_cancel_download_command(Call& c) {
  QM_TRY(std::string model, c.value<std::string>("model"));
  QM_TRY(local_ai::LocalAiState * state, c.state<local_ai::LocalAiState>());
  QM_TRY_VOID(python_models::cancel_model_downloads(c.app().path(), state->download_registry, model));
  return null_reply();
}

// Deletion needs two states: the job state, to know about running jobs, and the download registry,
// which the download and cancel rows share. Both are resolved before anything is deleted.
Result<shell::Reply> python_model_delete_command(Call& c) {
  QM_TRY(python_job::PythonJobState * state, c.state<python_job::PythonJobState>());
  QM_TRY(std::string model, c.value<std::string>("model"));
  QM_TRY(local_ai::LocalAiState * ai, c.state<local_ai::LocalAiState>());
  QM_TRY_VOID(python_job::python_model_delete(*state, c.app().path(), ai->download_registry, model));
  return null_reply();
}

Result<shell::Reply> python_job_run_command(Call& c) {
  QM_TRY(std::string bytes, python_job::python_job_run(c.app(), c.raw()));
  return shell::Reply::raw(std::move(bytes));
}

// The cancel reports nothing back, so the reply is null whether or not the token matched a job.
Result<shell::Reply> python_job_cancel_command(Call& c) {
  QM_TRY(python_job::PythonJobState * state, c.state<python_job::PythonJobState>());
  QM_TRY(uint64_t token, c.value<uint64_t>("token"));
  python_job::python_job_cancel(*state, token);
  return null_reply();
}

// "request" is read as a JSON value of any shape and handed on as it is; this body checks only
// that it is present.
Result<shell::Reply> tavik_python_decide_command(Call& c) {
  QM_TRY(tavik_python::TavikPythonState * state, c.state<tavik_python::TavikPythonState>());
  QM_TRY(std::string interpreter, c.value<std::string>("interpreter"));
  QM_TRY(std::string run, c.value<std::string>("run"));
  QM_TRY(rec::Value request, c.value<rec::Value>("request"));
  QM_TRY(rec::Value answer, tavik_python::tavik_python_decide(c.app(), *state, interpreter, run, request));
  return json_reply(answer);
}

Result<shell::Reply> tavik_python_stop_command(Call& c) {
  QM_TRY(tavik_python::TavikPythonState * state, c.state<tavik_python::TavikPythonState>());
  tavik_python::tavik_python_stop(*state);
  return null_reply();
}

Result<shell::Reply> blender_info_command(Call&) { return json_reply(blender::blender_info()); }

// Takes the whole payload as its input and returns the GLB as raw bytes, unlike
// blender_open_command, which answers with a folder as JSON.
Result<shell::Reply> blender_convert_command(Call& c) {
  QM_TRY(std::string glb, blender::blender_convert(c.invoke().payload()));
  return shell::Reply::raw(std::move(glb));
}

Result<shell::Reply> blender_open_command(Call& c) {
  QM_TRY(std::string dir, blender::blender_open(c.app().path(), c.invoke().payload()));
  return json_reply(dir);
}

}  // namespace qm::lib
