#include "CommandLine.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <sstream>

#include "ExitStatus.h"
#include "Hints.h"
#include "Version.h"

namespace wctp::cli {

namespace {

// Every option that takes a number is checked by the control's rules before it is converted.
CLI::Validator wholeNumber(std::int64_t low, std::int64_t high) {
  return CLI::Validator([low, high](std::string& text) { return numberProblem(text, low, high); },
                        "N", "whole number");
}

void addFlagOptions(CLI::App& command, FlagOptions& flags) {
  command.add_flag("--no-response", flags.noResponse, "the recipient may not reply");
  command.add_flag("--notify-queued", flags.notifyQueued, "ask to be told when it is queued");
  command.add_flag("--notify-delivered", flags.notifyDelivered,
                   "ask to be told when it is delivered");
  command.add_flag("--notify-read", flags.notifyRead, "ask to be told when it is read");
  command.add_flag("--preformatted", flags.preformatted, "the text is preformatted");
  command.add_flag("--no-truncation", flags.noTruncation, "the gateway may not truncate it");
  command.add_option("--priority", flags.priority, "low, normal or high")
      ->check(CLI::IsMember({"low", "normal", "high"}));
  command.add_option("--flags", flags.raw, "the raw submit flag bits (overrides the others)")
      ->check(wholeNumber(0, FlagOptions::LargestRaw));
}

void addMessageOptions(CLI::App& command, MessageOptions& message, bool dated) {
  command.add_option("--misc-info", message.miscInfo, "the sender's further information");
  command.add_option("--auth-code", message.authCode, "the recipient's authorization code");
  command.add_option("--transaction-id", message.transactionId, "the sender's own reference");
  command.add_option("--responses-to", message.responsesTo,
                     "where replies and notifications should go");
  if (!dated) return;
  command.add_option("--deliver-after", message.deliverAfter,
                     "earliest delivery, YYYY-MM-DDTHH:MM:SS");
  command.add_option("--deliver-before", message.deliverBefore,
                     "latest delivery, YYYY-MM-DDTHH:MM:SS");
}

// The options of every command, each filled in by the parser; the chosen command is the one
// whose subcommand was given.
struct Parser {
  CLI::App app{"wctp: send, poll for and serve WCTP 1.0 paging messages"};
  GlobalOptions global;
  SendOptions send;
  SendBinaryOptions binary;
  SendManyOptions many;
  QueryOptions query;
  LookupOptions lookup;
  SubmitXmlOptions xml;
  PollOptions poll;
  ServeOptions serve;
  ConfigGetOptions get;
  ConfigSetOptions set;
  std::optional<Command> chosen;
  bool showVersion = false;
  const std::vector<std::string>& words;

  explicit Parser(const std::vector<std::string>& args) : words(args) {
    app.name("wctp");
    app.require_subcommand(0, 1);
    app.fallthrough();
    addGlobalOptions();
    command("send", "send a text page and wait for the gateway's answer", &Parser::addSend);
    command("send-binary", "send the bytes of a file as a binary page", &Parser::addSendBinary);
    command("send-many",
            "send the pages of a file of JSON lines, many at a time, one result line each",
            &Parser::addSendMany);
    command("query", "ask for the status of a transient message", &Parser::addQuery);
    command("lookup", "ask the gateway whether a device exists and what it accepts",
            &Parser::addLookup);
    command("submit-xml", "post a ready-made WCTP document", &Parser::addSubmitXml);
    command("poll", "poll the gateway and print what arrives", &Parser::addPoll);
    command("serve", "accept WCTP posts from gateways and print them", &Parser::addServe);
    command("demo", "send a text and a binary page to a server of its own",
            [](Parser& parser, CLI::App& cmd) {
              cmd.callback([&parser] { parser.chosen = DemoOptions{}; });
            });
    command("config", "show and change the stored settings", &Parser::addConfig);
    command("version", "the same as --version", [](Parser& parser, CLI::App& cmd) {
      cmd.callback([&parser] { parser.showVersion = true; });
    });
  }

  // A command is set up in full only when its name is one of the words: a command line names
  // the one it runs, and help and suggestions show the others by name and description alone.
  // That spares every run the building of some hundred options it never reads.
  void command(const char* name, const char* description,
               const std::function<void(Parser&, CLI::App&)>& setUp) {
    auto* cmd = app.add_subcommand(name, description);
    if (std::find(words.begin(), words.end(), name) != words.end()) setUp(*this, *cmd);
  }

  void addGlobalOptions() {
    app.add_option("--settings", global.settings,
                   "settings file (default $XDG_CONFIG_HOME/wctp/settings.json)");
    app.add_option("--secret-key", global.secretKeyFile,
                   "key file of the stored secrets (default: secret.key beside the settings)");
    app.add_flag("--json", global.json, "print each event as one JSON object");
    app.add_flag("--debug", global.debug, "print the traffic on standard error");
    app.add_option("--url", global.url, "gateway URL for this run");
    app.add_option("--sender", global.sender, "sender identity for this run");
    app.add_option("--timeout", global.timeout, "request time limit in seconds for this run")
        ->check(wholeNumber(0, 32767));
    app.add_option("--proxy", global.proxy, "HTTP proxy for submissions in this run");
    app.add_option("--security-code-file", global.securityCodeFile,
                   "file whose first line is the sender's security code for this run");
    app.add_option("--cacert", global.caFile,
                   "PEM bundle or directory of CA certificates to trust instead of the system's");
    app.add_option("--cert", global.certFile, "PEM client certificate for the gateway");
    app.add_option("--key", global.keyFile, "PEM key of the client certificate");
    app.add_option("--key-passphrase-file", global.keyPassphraseFile,
                   "file whose first line is the passphrase of the client key");
    app.add_flag("--insecure", global.insecure,
                 "skip the checks of the gateway's certificate and host name (warns)");
    app.add_flag("--raw-xml", global.rawXml,
                 "put values into documents verbatim (they are XML already)");
    app.add_flag("-V,--version", showVersion,
                 "print the versions of the program and of the libraries it runs with");
  }

  void addSend(CLI::App& cmd) {
    cmd.add_option("DEVICE", send.device, "recipient")->required();
    cmd.add_option("TEXT", send.text, "message text, or - to read it from standard input")
        ->required();
    cmd.add_option("--msgid", send.msgid, "message identifier (generated when absent)");
    cmd.add_option("--choice", send.choices, "a multiple-choice reply; repeat for more");
    cmd.add_flag("--transient", send.transient, "send as a transient client message");
    addFlagOptions(cmd, send.flags);
    addMessageOptions(cmd, send.message, true);
    cmd.callback([this] { chosen = send; });
  }

  void addSendBinary(CLI::App& cmd) {
    cmd.add_option("DEVICE", binary.device, "recipient")->required();
    cmd.add_option("FILE", binary.file, "file whose bytes are sent")->required();
    cmd.add_flag("--standard", binary.standard,
                 "use the standard encoding in place of Base64 (many gateways reject it)");
    cmd.add_flag("--base64")->description("encode the data in Base64 (the default)");
    cmd.add_flag("--flexsuite", binary.flexsuite, "mark the data as FLEXSuite");
    cmd.add_flag("--transient", binary.transient, "send as a transient client message");
    cmd.add_option("--msgid", binary.msgid, "message identifier (generated when absent)");
    addFlagOptions(cmd, binary.flags);
    addMessageOptions(cmd, binary.message, true);
    cmd.callback([this] { chosen = binary; });
  }

  void addQuery(CLI::App& cmd) {
    cmd.add_option("DEVICE", query.device, "recipient of the message")->required();
    cmd.add_option("TRACKING", query.tracking, "its tracking number")->required();
    cmd.add_option("--out", query.out, "write binary reply data to this file");
    cmd.callback([this] { chosen = query; });
  }

  void addSendMany(CLI::App& cmd) {
    cmd.add_option("FILE", many.file, "one page a line, or - for standard input")->required();
    cmd.add_option("--parallel", many.parallel, "requests in flight (default 8)")
        ->check(CLI::Range(1, 1000));
    cmd.add_option("--retries", many.retries, "further attempts after a retryable failure")
        ->check(CLI::Range(0, 100));
    addMessageOptions(cmd, many.message, true);
    cmd.callback([this] { chosen = many; });
  }

  void addLookup(CLI::App& cmd) {
    cmd.add_option("DEVICE", lookup.device, "the device")->required();
    cmd.add_option("--msgid", lookup.msgid, "message identifier (generated when absent)");
    addMessageOptions(cmd, lookup.message, false);
    cmd.callback([this] { chosen = lookup; });
  }

  void addSubmitXml(CLI::App& cmd) {
    cmd.add_option("FILE", xml.file, "the document, or - for standard input")->required();
    cmd.callback([this] { chosen = xml; });
  }

  void addPoll(CLI::App& cmd) {
    cmd.add_option("--poller-id", poll.pollerId, "poller identity for this run");
    cmd.add_option("--password-file", poll.passwordFile, "file whose first line is the password");
    cmd.add_option("--interval", poll.interval, "longest wait between polls, in seconds")
        ->check(wholeNumber(1, 86400));
    cmd.add_option("--count", poll.count, "stop after this many messages")
        ->check(wholeNumber(0, INT32_MAX));
    cmd.callback([this] { chosen = poll; });
  }

  void addServe(CLI::App& cmd) {
    cmd.add_option("--port", serve.port, "TCP port (default: the ServerPort setting)")
        ->check(wholeNumber(0, 65535));
    cmd.add_option("--max-servers", serve.maxServers, "connection slots for this run")
        ->check(wholeNumber(0, 32767));
    cmd.add_option("--bind", serve.bind,
                   "address to listen on, IPv4 or IPv6 (default: every IPv4 interface)");
    cmd.add_option("--allow", serve.allow,
                   "take connections only from this CIDR range (repeatable)");
    cmd.add_option("--tls-cert", serve.tlsCert, "PEM certificate chain: serve HTTPS");
    cmd.add_option("--tls-key", serve.tlsKey, "PEM private key of --tls-cert");
    cmd.callback([this] { chosen = serve; });
  }

  void addConfig(CLI::App& config) {
    config.require_subcommand(1);
    config.add_subcommand("show", "every setting (the secrets only as set or not)")
        ->callback([this] { chosen = ConfigShowOptions{}; });
    auto* getCmd = config.add_subcommand("get", "one setting");
    getCmd->add_option("KEY", get.key, "setting name")->required();
    getCmd->callback([this] { chosen = get; });
    auto* setCmd = config.add_subcommand("set", "store a setting (a secret from standard input)");
    setCmd->add_option("KEY", set.key, "setting name")->required();
    setCmd->add_option("VALUE", set.value, "new value");
    setCmd->callback([this] { chosen = set; });
  }
};

// The words of the command line that matched nothing: "...not expected: sedn --josn".
std::vector<std::string> unexpectedWords(const std::string& message) {
  std::vector<std::string> words;
  const auto colon = message.rfind(": ");
  if (colon == std::string::npos) return words;
  std::istringstream in(message.substr(colon + 2));
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The commands and options valid where the parse stopped: the top level and each command given.
std::vector<std::string> validNames(CLI::App& app) {
  std::vector<std::string> names;
  std::vector<CLI::App*> levels = {&app};
  for (auto* level = &app; !level->get_subcommands().empty();) {
    level = level->get_subcommands().front();
    levels.push_back(level);
  }
  for (auto* level : levels) {
    for (const auto* command : level->get_subcommands({})) names.push_back(command->get_name());
    for (const auto* option : level->get_options())
      for (const auto& name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

void reportParseError(CLI::App& app, const CLI::ParseError& error, std::ostream& err) {
  status(err, error.what());
  if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
    const auto names = validNames(app);
    for (const auto& word : unexpectedWords(error.what()))
      if (const auto nearest = nearestName(word, names))
        hint(err, "for \"" + word + "\", did you mean " + *nearest + "?");
  }
  hint(err, "wctp --help lists the commands, wctp COMMAND --help their options");
}

void printVersion(bool json, std::ostream& out) {
  if (!json) {
    out << versionText();
    return;
  }
  std::vector<std::pair<std::string, Text>> texts;
  for (const auto& [name, version] : versions()) texts.emplace_back(name, version);
  out << LineFormat(true).formatTexts("Version", texts) << std::endl;
}

}  // namespace

ParseResult parseCommandLine(const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err) {
  Parser parser(args);
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    parser.app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return parser.app.exit(e, out, err);  // --help
    jsonStatusLines(parser.global.json);
    reportParseError(parser.app, e, err);
    return exitstatus::Usage;
  }
  jsonStatusLines(parser.global.json);
  if (parser.showVersion) {
    printVersion(parser.global.json, out);
    return exitstatus::Accepted;
  }
  if (!parser.chosen) {
    status(err, "a command is required");
    hint(err, "wctp --help lists the commands, wctp COMMAND --help their options");
    return exitstatus::Usage;
  }
  return Invocation{parser.global, *parser.chosen};
}

int run(const Invocation& invocation) {
  const auto& global = invocation.global;
  return std::visit(
      [&](const auto& options) -> int {
        using Options = std::decay_t<decltype(options)>;
        if constexpr (std::is_same_v<Options, SendOptions>) {
          return sendCommand(global, options);
        } else if constexpr (std::is_same_v<Options, SendBinaryOptions>) {
          return sendBinaryCommand(global, options);
        } else if constexpr (std::is_same_v<Options, SendManyOptions>) {
          return sendManyCommand(global, options);
        } else if constexpr (std::is_same_v<Options, QueryOptions>) {
          return queryCommand(global, options);
        } else if constexpr (std::is_same_v<Options, LookupOptions>) {
          return lookupCommand(global, options);
        } else if constexpr (std::is_same_v<Options, SubmitXmlOptions>) {
          return submitXmlCommand(global, options.file);
        } else if constexpr (std::is_same_v<Options, PollOptions>) {
          return pollCommand(global, options);
        } else if constexpr (std::is_same_v<Options, ServeOptions>) {
          return serveCommand(global, options);
        } else if constexpr (std::is_same_v<Options, DemoOptions>) {
          return demoCommand(global);
        } else if constexpr (std::is_same_v<Options, ConfigShowOptions>) {
          return configShowCommand(global);
        } else if constexpr (std::is_same_v<Options, ConfigGetOptions>) {
          return configGetCommand(global, options.key);
        } else {
          return configSetCommand(global, options.key, options.value);
        }
      },
      invocation.command);
}

}  // namespace wctp::cli
