// orx-velt-cmd NAME 'JSON': runs one native command through the command
// dispatcher and prints, one per line, every channel record
// ("channel <ref> <json>"), every event ("event <name> <json>") and finally
// the reply ("ok <json>" or "error <json>"). A channel argument is the text
// "__CHANNEL__:<id>". After the reply it waits for launched games to end so
// their session events are printed. Exit status: 0 ok, 1 error, 2 usage or
// unknown command. --memory-keyring keeps the stored password in memory
// instead of the Secret Service; --help lists the commands and their
// argument keys. A command that takes no arguments accepts only an empty
// JSON object or nothing.
#include <cstdio>
#include <cstring>
#include <future>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "download/download_task.h"
#include "lib/dispatcher.h"
#include "lib/game_launch.h"
#include "lib/json_text.h"
#include "manifest_install/install_task.h"
#include "platform/credential_store.h"
#include "platform/paths.h"
#include "wallet/wallet.h"
#include "media_server/media_server.h"
#include "quarn_node/node_status.h"

namespace {

// Turns one command line into one dispatcher call and prints what comes back. main checks the
// arguments, builds the state the commands work on, binds the handlers and sends the call. The
// reply callback fills a promise on which the main thread blocks, while handlers report through
// the channels and events of CliShell. Output can come from task threads as well as from main, so
// print_line and the log lines share this mutex. The reply is printed after the task pool has gone
// idle, which puts it behind the records of the tasks.
std::mutex out_mu;

// The text, the newline and the flush happen under one lock, so two threads cannot mix their lines
// and a program reading a pipe gets each line at once. out_mu is not recursive: a caller that
// already holds it would deadlock here.
void print_line(const std::string& s) {
  std::lock_guard lk(out_mu);
  std::cout << s << "\n" << std::flush;
}

class PrintingChannel : public velt::lib::ProgressChannel {
 public:
  explicit PrintingChannel(std::string ref) : ref_(std::move(ref)) {}
  bool send(const std::string& json) override {
    print_line("channel " + ref_ + " " + json);
    return true;
  }

 private:
  std::string ref_;
};

class CliShell : public velt::lib::Shell {
 public:
  velt::Res<std::filesystem::path> app_data_dir() override { return velt::platform::app_data_dir(VELT_APP_IDENTIFIER); }
  std::shared_ptr<velt::lib::ProgressChannel> channel(const std::string& ref) override {
    // rfind with position 0 looks at the start only, which makes it a prefix test. "__CHANNEL__:7"
    // passes and is kept whole, so its records begin "channel __CHANNEL__:7 "; any other text
    // gives a null channel.
    if (ref.rfind("__CHANNEL__:", 0) != 0) return nullptr;
    return std::make_shared<PrintingChannel>(ref);
  }
  bool emit(const std::string& event, const std::string& json) override {
    print_line("event " + event + " " + json);
    return true;
  }
  void log_info(const std::string& target, const std::string& text) override { log("INFO", target, text); }
  void log_warn(const std::string& target, const std::string& text) override { log("WARN", target, text); }

 private:
  // Log lines go to stderr, which keeps stdout to the records and the reply. They take the same
  // mutex, so the two streams do not cut into each other's lines on a shared terminal.
  static void log(const char* level, const std::string& target, const std::string& text) {
    std::lock_guard lk(out_mu);
    std::cerr << level << " " << target << " " << text << "\n";
  }
};

constexpr const char* kUsage = "usage: orx-velt-cmd [--memory-keyring] NAME ['JSON']\n       orx-velt-cmd --help\n";

const char* kind_text(velt::lib::ArgKind k) {
  switch (k) {
    case velt::lib::ArgKind::Text: return "text";
    case velt::lib::ArgKind::OptText: return "text, optional";
    case velt::lib::ArgKind::U32: return "integer 0..4294967295";
    case velt::lib::ArgKind::OptTextList: return "list of texts, optional";
    case velt::lib::ArgKind::Channel: return "channel \"__CHANNEL__:<id>\"";
  }
  // Reached only for a value outside the listed kinds. The switch has no default, so a compiler
  // that warns about unhandled enum values can point out a newly added kind.
  return "";
}

void print_help() {
  std::cout << kUsage
            << "\nRuns one native command of the desktop program through its command dispatcher, with the\n"
               "arguments as one JSON object ('{}' or nothing for a command without arguments), and prints\n"
               "every channel record (\"channel <ref> <json>\"), every event (\"event <name> <json>\") and the\n"
               "reply (\"ok <json>\" or \"error <json>\"). Exit status: 0 ok, 1 error, 2 usage or unknown command.\n"
               "\n  --memory-keyring  keep the remembered wallet password in this process's memory instead of the\n"
               "                    desktop's Secret Service (nothing is remembered across runs)\n"
               "  --help            this text\n"
               "\nCommands (argument keys and kinds, in order):\n";
  for (const auto& c : velt::lib::command_table()) {
    std::cout << "  " << c.name << (c.async ? "  (runs as a task)" : "") << "\n";
    if (c.args.empty()) std::cout << "      no arguments\n";
    // setw holds for the next output only and has to be given again for each key, while left stays
    // in force. A key of 4 characters is followed by 12 spaces.
    for (const auto& a : c.args) std::cout << "      " << std::left << std::setw(16) << a.key << kind_text(a.kind) << "\n";
  }
}

// A command without arguments takes nothing or an empty JSON object.
bool empty_arguments(const std::string& payload) {
  if (payload.find_first_not_of(" \t\r\n") == std::string::npos) return true;
  // With exceptions switched off, bad JSON comes back as a discarded value. The object test is
  // needed beside empty(), because "[]" and "null" also count as empty: "{}" passes, "[]" and
  // "{\"a\":1}" do not.
  auto j = nlohmann::json::parse(payload, nullptr, false);
  return !j.is_discarded() && j.is_object() && j.empty();
}

}  // namespace

int main(int argc, char** argv) {
  bool memory_keyring = false;
  std::vector<std::string> rest;
  // Options are recognised at any position, also after NAME, and help ends the run as soon as it
  // is met. An unknown option is not rejected here: it lands in rest, is taken as NAME and ends as
  // an unknown command with status 2.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      print_help();
      return 0;
    }
    if (std::strcmp(argv[i], "--memory-keyring") == 0) memory_keyring = true;
    else rest.push_back(argv[i]);
  }
  if (rest.empty() || rest.size() > 2) {
    std::cerr << kUsage << "(--help lists the commands)\n";
    return 2;
  }
  std::string name = rest[0], payload = rest.size() > 1 ? rest[1] : "{}";
  // An unknown name gives a null spec and passes this check, so that the dispatcher can refuse it
  // further down. Checking before any state is built means a wrong payload touches neither the
  // credential store nor the task pool.
  if (const auto* spec = velt::lib::find_command(name); spec && spec->args.empty() && !empty_arguments(payload)) {
    print_line("error " + velt::lib::json_string("command " + name + " takes no arguments: give '{}' or nothing, not " + payload));
    return 2;
  }

  // The environments below are built from the shell, the manager, the watchers and the store, so
  // those are declared first; locals are destroyed in reverse order, which lets them outlive their
  // users. Downloads and manifest installs are given the same DownloadManager.
  auto shell = std::make_shared<CliShell>();
  auto pool = std::make_shared<velt::lib::TaskPool>();
  std::shared_ptr<velt::platform::CredentialStore> store =
      memory_keyring ? std::make_shared<velt::platform::MemoryCredentialStore>() : velt::platform::system_credential_store();
  velt::download::DownloadManager manager;
  velt::wallet::WalletState wallet_state;
  velt::wallet::WalletEnv wallet_env{*shell, wallet_state, *store};
  velt::download::TaskEnv download_env{*shell, manager, {}, {}};
  velt::manifest_install::InstallEnv install_env{*shell, manager, {}};
  velt::lib::SessionWatchers watchers;
  velt::lib::LaunchEnv launch_env{*shell, watchers};
  velt::lib::BackendEnv backend_env{};

  velt::lib::Dispatcher d(shell, pool);
  velt::wallet::bind_wallet_commands(d, wallet_env);
  velt::download::bind_download_commands(d, download_env);
  velt::manifest_install::bind_manifest_commands(d, install_env);
  velt::lib::bind_shell_commands(d, launch_env, backend_env);
  // No on_node_id callback is set and main does not call setup_quarn_node, unlike the desktop
  // start-up.
  velt::quarn_node::QuarnNode node{shell, pool, velt::quarn_node::node_bridge(),
                                   std::make_shared<velt::quarn_node::NodeStatusState>(), {}};
  velt::quarn_node::bind_node_commands(d, node);
  velt::media_server::bind_media_commands(d, velt::media_server::media_bridge());

  std::promise<std::pair<bool, std::string>> answer;
  // The callback may run on a task thread. Capturing answer by reference works because main stays
  // in get() until the value is set. A promise takes one value: a second reply would make
  // set_value throw.
  bool handled = d.invoke_dispatcher(velt::lib::Call{name, payload, false}, [&](bool ok, const std::string& json) {
    answer.set_value({ok, json});
  });
  // This test must come before get(): a call that was not handled brings no reply, and the wait
  // would never end.
  if (!handled) {
    print_line("error " + velt::lib::json_string(velt::lib::command_not_found_text(name)));
    return 2;
  }
  auto [ok, json] = answer.get_future().get();
  // An asynchronous command can leave tasks running after its reply. Waiting here lets their
  // records come out before the final "ok" or "error" line.
  pool->wait_idle();
  print_line(std::string(ok ? "ok " : "error ") + json);
  // The wait is bounded by 24 * 3600 = 86400, so a game that never ends does not hold the process
  // for good. The exit status still comes from the reply alone.
  watchers.wait_all(24 * 3600);
  return ok ? 0 : 1;
}
