/*
 * Turns the words of a command line into an Invocation, which is the global options plus the
 * options of one command, and hands that to the function that carries the command out. A small
 * reader first tries the plain send line on its own; when it declines, the same words go from the
 * start through a CLI11 parser whose callbacks copy the filled options into one variant. Both ways
 * read the same tables, which tie an option's name to a field through a pointer to member, so a
 * change to a table reaches both. A failed parse ends in an exit status, with hints that may build
 * a second parser holding every command. The result is an exit status or an Invocation, and only
 * the latter is for run.
 */
#include "CommandLine.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "ExitStatus.h"
#include "Hints.h"
#include "Version.h"

namespace wctp::cli {

namespace {

// Every option that takes a number is checked by the control's rules before it is converted.
// It hands the number on in plain decimal, as the parser would read a leading 0 as octal
// ("010" as 8) and a leading 08 not at all.
CLI::Validator wholeNumber(std::int64_t low, std::int64_t high) {
  // CLI11 takes a non-empty return as the error text and an empty one as success. The word comes
  // in by reference, so under transform the rewritten digits replace it: "010" is handed on as
  // "10".
  return CLI::Validator(
      [low, high](std::string& text) {
        auto problem = numberProblem(text, low, high);
        // The conversion runs only after numberProblem has found nothing, because stoll throws on
        // text that is no number or is out of its range.
        if (problem.empty()) text = std::to_string(std::stoll(text));
        return problem;
      },
      "N", "whole number");
}

// The options are tables, so that the parser and the plain reading of send below know them
// alike; each table is in the order help lists it.

// The options every command takes; -V,--version follows them.
struct GlobalOption {
  // An entry sets exactly one of text, flag and number. The readers test flag, then text, and take
  // number for granted after that, so an entry with none of them would go through a null pointer
  // to member.
  const char* name;
  const char* description;
  std::string GlobalOptions::*text = nullptr;
  bool GlobalOptions::*flag = nullptr;
  int GlobalOptions::*number = nullptr;  ///< a whole number from 0 to largest
  std::int64_t largest = 0;
  const std::vector<std::string>* members = nullptr;  ///< the texts a text option takes
};

// The table below keeps a pointer to this list, and both readers test a version against it, so a
// version added here is accepted by both.
const std::vector<std::string> WctpVersions = {"1.0", "1.1", "1.2", "1.3", "auto"};

// The plain reading compares whole words with these names. "--url=x" therefore matches no entry
// there and goes to the parser, which splits it.
const GlobalOption GlobalOptionTable[] = {
    {.name = "--settings",
     .description = "settings file (default $XDG_CONFIG_HOME/wctp/settings.json)",
     .text = &GlobalOptions::settings},
    {.name = "--secret-key",
     .description = "key file of the stored secrets (default: secret.key beside the settings)",
     .text = &GlobalOptions::secretKeyFile},
    {.name = "--json",
     .description = "print each event as one JSON object",
     .flag = &GlobalOptions::json},
    {.name = "--debug",
     .description = "print the traffic on standard error",
     .flag = &GlobalOptions::debug},
    {.name = "--url", .description = "gateway URL for this run", .text = &GlobalOptions::url},
    {.name = "--sender",
     .description = "sender identity for this run",
     .text = &GlobalOptions::sender},
    {.name = "--timeout",
     .description = "request time limit in seconds for this run (0: none)",
     .number = &GlobalOptions::timeout,
     .largest = 32767},
    {.name = "--proxy",
     .description = "HTTP proxy for submissions in this run",
     .text = &GlobalOptions::proxy},
    {.name = "--security-code-file",
     .description = "file whose first line is the sender's security code for this run",
     .text = &GlobalOptions::securityCodeFile},
    {.name = "--cacert",
     .description = "PEM bundle or directory of CA certificates to trust instead of the system's",
     .text = &GlobalOptions::caFile},
    {.name = "--cert",
     .description = "PEM client certificate for the gateway",
     .text = &GlobalOptions::certFile},
    {.name = "--key",
     .description = "PEM key of the client certificate",
     .text = &GlobalOptions::keyFile},
    {.name = "--key-passphrase-file",
     .description = "file whose first line is the passphrase of the client key",
     .text = &GlobalOptions::keyPassphraseFile},
    {.name = "--insecure",
     .description = "skip the checks of the gateway's certificate and host name (warns)",
     .flag = &GlobalOptions::insecure},
    {.name = "--raw-xml",
     .description = "put values into documents verbatim (they are XML already), and print "
                    "incoming texts as they came",
     .flag = &GlobalOptions::rawXml},
    {.name = "--wctp-version",
     .description = "WCTP version for this run: 1.0, 1.1, 1.2, 1.3, or auto to ask the gateway",
     .text = &GlobalOptions::wctpVersion,
     .members = &WctpVersions},
    {.name = "--token-file",
     .description = "file whose first line is the wctpToken (WCTP 1.1 on) for this run",
     .text = &GlobalOptions::tokenFile},
};

// The switches among the submission flags; --priority and --flags follow them.
struct FlagSwitch {
  // The table fills these by position, so the order of the fields here has to stay that of its
  // rows.
  const char* name;
  bool FlagOptions::*field;
  const char* description;
};

const FlagSwitch FlagSwitchTable[] = {
    {"--no-response", &FlagOptions::noResponse, "the recipient may not reply"},
    {"--notify-queued", &FlagOptions::notifyQueued, "ask to be told when it is queued"},
    {"--notify-delivered", &FlagOptions::notifyDelivered, "ask to be told when it is delivered"},
    {"--notify-read", &FlagOptions::notifyRead, "ask to be told when it is read"},
    {"--preformatted", &FlagOptions::preformatted, "the text is preformatted"},
    {"--no-truncation", &FlagOptions::noTruncation, "the gateway may not truncate it"},
};

// Used by the parser's check of --priority and by the plain reading of send; a value outside it is
// refused by both, and the parser words the error.
const std::vector<std::string> Priorities = {"low", "normal", "high"};

// The message controls; the dated ones only where a document has delivery times.
struct MessageText {
  // Rows that leave dated out get false, which puts the option on every command that takes message
  // controls.
  const char* name;
  std::string MessageOptions::*field;
  const char* description;
  bool dated = false;
};

const MessageText MessageTextTable[] = {
    {"--misc-info", &MessageOptions::miscInfo, "the sender's further information"},
    {"--auth-code", &MessageOptions::authCode, "the recipient's authorization code"},
    {"--transaction-id", &MessageOptions::transactionId, "the sender's own reference"},
    {"--responses-to", &MessageOptions::responsesTo, "where replies and notifications should go"},
    {"--deliver-after", &MessageOptions::deliverAfter, "earliest delivery, YYYY-MM-DDTHH:MM:SS",
     true},
    {"--deliver-before", &MessageOptions::deliverBefore, "latest delivery, YYYY-MM-DDTHH:MM:SS",
     true},
};

// Works on all three tables because each row type has a name, and the array's size is deduced from
// the argument. The result points into the table, or is null when no row matches the whole word.
template <class Entry, std::size_t Size>
const Entry* named(const Entry (&table)[Size], const std::string& name) {
  for (const auto& entry : table)
    if (name == entry.name) return &entry;
  return nullptr;
}

// CLI11 keeps references to the fields of flags and writes to them during the parse, so the struct
// must outlive the command and stay where it is.
void addFlagOptions(CLI::App& command, FlagOptions& flags) {
  for (const auto& flag : FlagSwitchTable)
    command.add_flag(flag.name, flags.*flag.field, flag.description);
  command.add_option("--priority", flags.priority, "low, normal or high")
      ->check(CLI::IsMember(Priorities));
  // With transform the number as rewritten by wholeNumber is what gets converted; a check would
  // only look at the word and leave a leading 0 in place.
  command.add_option("--flags", flags.raw, "the raw submit flag bits (overrides the others)")
      ->transform(wholeNumber(0, FlagOptions::LargestRaw));
}

// Without dated the two delivery times are not registered at all, so giving one to such a command
// is a parse error and not a value silently dropped.
void addMessageOptions(CLI::App& command, MessageOptions& message, bool dated) {
  for (const auto& option : MessageTextTable)
    if (dated || !option.dated)
      command.add_option(option.name, message.*option.field, option.description);
}

// The options of every command, each filled in by the parser; the chosen command is the one
// whose subcommand was given.
struct Parser {
  // The app holds references to the fields below, and the callbacks capture this. A Parser must
  // therefore stay at one address from its construction to the end of the parse; a copy or a move
  // would leave the app writing into the old object.
  CLI::App app{"wctp: send, poll for and serve WCTP paging messages (1.0 to 1.3)"};
  GlobalOptions global;
  SendOptions send;
  SendBinaryOptions binary;
  SendManyOptions many;
  QueryOptions query;
  LookupOptions lookup;
  LocateOptions locate;
  SubmitXmlOptions xml;
  PollOptions poll;
  ServeOptions serve;
  ConfigGetOptions get;
  ConfigSetOptions set;
  ConfigUnsetOptions unset;
  OutboxCommandLine outbox;
  RelayInvocation relay;
  // Stays empty until a command's callback runs. CLI11 calls it after the command's options are
  // stored, so the struct copied here is complete; copying it while the options are being set up
  // would keep only defaults.
  std::optional<Command> chosen;
  bool showVersion = false;
  // Refers to the caller's vector, which has to live as long as the parser does.
  const std::vector<std::string>& words;

  /// Sets up the commands named in args; everyCommand sets up all of them.
  explicit Parser(const std::vector<std::string>& args, bool everyCommand = false);

  // setUp points to a non-static member function, so it is called on the parser being built and
  // binds the options to that parser's own fields.
  struct CommandEntry {
    const char* name;
    const char* description;
    void (Parser::*setUp)(CLI::App&);
  };
  static const CommandEntry Commands[];

  void addGlobalOptions() {
    for (const auto& option : GlobalOptionTable) {
      // The pointer that is set decides the kind of option: a flag takes no value, a text may be
      // limited to members, and what is left is a number from 0 to largest.
      if (option.flag) {
        app.add_flag(option.name, global.*option.flag, option.description);
      } else if (option.text) {
        auto* added = app.add_option(option.name, global.*option.text, option.description);
        if (option.members) added->check(CLI::IsMember(*option.members));
      } else {
        app.add_option(option.name, global.*option.number, option.description)
            ->transform(wholeNumber(0, option.largest));
      }
    }
    app.add_flag("-V,--version", showVersion,
                 "print the versions of the program and of the libraries it runs with");
  }

  void addSend(CLI::App& cmd) {
    // The shared set-up marks DEVICE and TEXT as required. They are loosened here, after it, for
    // this command alone, so other users of addSendOptions keep the strict form.
    addSendOptions(cmd, send);
    // With --to the one word is the text: the command, not the parser, says which are missing.
    cmd.get_option("DEVICE")->required(false)->description("recipient (none with --to)");
    // In "send --to A --to B hello" the word hello fills the first positional, so it arrives in
    // send.device while send.text stays unset by the parse.
    cmd.get_option("TEXT")->required(false);
    // One value an occurrence, so the text after the last --to stays the text.
    cmd.add_option("--to", send.to,
                   "a recipient of one message to many (WCTP 1.2 on); repeat for more, in place "
                   "of DEVICE")
        ->allow_extra_args(false);
    cmd.add_flag("--all-required", send.allRequired,
                 "with --to: the gateway is to take it for every recipient or for none");
    cmd.add_flag("--one-by-one", send.oneByOne,
                 "with --to: in a WCTP version before 1.2, send one page per recipient instead");
    cmd.add_option("--reply", send.replies,
                   "what the device sends back for the --choice of the same place (WCTP 1.2 "
                   "on); repeat for more")
        ->allow_extra_args(false);
    cmd.callback([this] { chosen = send; });
  }

  // Static, and bound to the struct it is given instead of the parser's own send, so that
  // addOutbox can pass it on as a plain function for options held elsewhere.
  static void addSendOptions(CLI::App& cmd, SendOptions& send) {
    cmd.add_option("DEVICE", send.device, "recipient")->required();
    cmd.add_option("TEXT", send.text, "message text, or - to read it from standard input")
        ->required();
    cmd.add_option("--msgid", send.msgid, "message identifier (generated when absent)");
    cmd.add_option("--choice", send.choices, "a multiple-choice reply; repeat for more");
    cmd.add_flag("--transient", send.transient, "send as a transient client message");
    addFlagOptions(cmd, send.flags);
    addMessageOptions(cmd, send.message, true);
  }

  void addOutbox(CLI::App& cmd) {
    // The second entry takes only a command and a message, so the lambda fixes the third argument:
    // pages set up through it have the delivery times.
    const SharedOptionSetUp shared{&Parser::addSendOptions,
                                   [](CLI::App& command, MessageOptions& message) {
                                     addMessageOptions(command, message, true);
                                   }};
    // The lambda reads outbox.invocation when it is called and not now, so it picks up what has
    // been stored there by then.
    addOutboxCommands(cmd, outbox, shared, words, [this] { chosen = outbox.invocation; });
  }

  void addRelay(CLI::App& cmd) {
    addRelayCommands(cmd, relay, [this] { chosen = relay; });
  }

  void addSendBinary(CLI::App& cmd) {
    cmd.add_option("DEVICE", binary.device, "recipient")->required();
    cmd.add_option("FILE", binary.file, "file whose bytes are sent")->required();
    cmd.add_flag("--standard", binary.standard,
                 "use the standard encoding in place of Base64 (many gateways reject it)");
    // Tied to no field, so giving it is accepted and changes nothing; the field for the encoding
    // is written by --standard alone.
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
    // False leaves out --deliver-after and --deliver-before, since a lookup has no delivery times.
    addMessageOptions(cmd, lookup.message, false);
    cmd.callback([this] { chosen = lookup; });
  }

  void addProbe(CLI::App& cmd) {
    // There are no options to copy. The empty struct only marks in the variant which command was
    // given.
    cmd.callback([this] { chosen = ProbeOptions{}; });
  }

  void addLocate(CLI::App& cmd) {
    cmd.add_option("DEVICE", locate.device, "the device")->required();
    cmd.add_option("--fix", locate.fix, "the fix wanted: approximate, estimated or precise")
        ->check(CLI::IsMember({"approximate", "estimated", "precise"}));
    cmd.add_option("--msgid", locate.msgid, "message identifier (generated when absent)");
    cmd.callback([this] { chosen = locate; });
  }

  void addSubmitXml(CLI::App& cmd) {
    cmd.add_option("FILE", xml.file, "the document, or - for standard input")->required();
    cmd.callback([this] { chosen = xml; });
  }

  void addPoll(CLI::App& cmd) {
    cmd.add_option("--poller-id", poll.pollerId, "poller identity for this run");
    cmd.add_option("--password-file", poll.passwordFile, "file whose first line is the password");
    cmd.add_option("--interval", poll.interval, "longest wait between polls, in seconds")
        ->transform(wholeNumber(1, 86400));
    cmd.add_option("--count", poll.count, "stop after this many messages")
        ->transform(wholeNumber(0, INT32_MAX));
    cmd.callback([this] { chosen = poll; });
  }

  void addServe(CLI::App& cmd) {
    cmd.add_option("--port", serve.port, "TCP port (default: the ServerPort setting)")
        ->transform(wholeNumber(0, 65535));
    cmd.add_option("--max-servers", serve.maxServers, "connection slots for this run")
        ->transform(wholeNumber(0, 32767));
    cmd.add_option("--bind", serve.bind,
                   "address to listen on, IPv4 or IPv6 (default: every IPv4 interface)");
    cmd.add_option("--allow", serve.allow,
                   "take connections only from this CIDR range (repeatable)");
    cmd.add_option("--tls-cert", serve.tlsCert, "PEM certificate chain: serve HTTPS");
    cmd.add_option("--tls-key", serve.tlsKey, "PEM private key of --tls-cert");
    cmd.add_option("--spin", serve.spinMicroseconds,
                   "microseconds to keep looking for the next event before sleeping, while "
                   "the loop's waits for work have been a quarter of that or less (default "
                   "200; 0 sleeps at once)")
        ->transform(wholeNumber(0, 1000000));
    cmd.callback([this] { chosen = serve; });
  }

  void addDemo(CLI::App& cmd) {
    cmd.callback([this] { chosen = DemoOptions{}; });
  }

  void addVersion(CLI::App& cmd) {
    // Sets the same switch as -V,--version and leaves chosen empty, which is why the caller has to
    // look at showVersion before it complains of a missing command.
    cmd.callback([this] { showVersion = true; });
  }

  void addConfig(CLI::App& config) {
    // Exactly one of the four must follow. A bare "wctp config" raises a RequiredError, to which
    // reportParseError adds the list of choices.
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
    auto* unsetCmd = config.add_subcommand(
        "unset", "remove a setting from the user's file (its default returns)");
    unsetCmd->add_option("KEY", unset.key, "setting name")->required();
    unsetCmd->callback([this] { chosen = unset; });
  }
};

// The commands in the order help lists them.
const Parser::CommandEntry Parser::Commands[] = {
    {"send", "send a text page and wait for the gateway's answer", &Parser::addSend},
    {"send-binary", "send the bytes of a file as a binary page", &Parser::addSendBinary},
    {"send-many", "send the pages of a file of JSON lines, many at a time, one result line each",
     &Parser::addSendMany},
    {"query", "ask for the status of a transient message", &Parser::addQuery},
    {"lookup", "ask the gateway whether a device exists and what it accepts", &Parser::addLookup},
    {"locate", "ask the gateway where a device is (WCTP 1.3)", &Parser::addLocate},
    {"probe", "ask the gateway which WCTP versions it speaks, and say the setting that fits",
     &Parser::addProbe},
    {"submit-xml", "post a ready-made WCTP document", &Parser::addSubmitXml},
    {"poll", "poll the gateway and print what arrives", &Parser::addPoll},
    {"serve", "accept WCTP posts from gateways and print them", &Parser::addServe},
    {"demo", "send a text and a binary page to a server of its own", &Parser::addDemo},
    {"config", "show and change the stored settings", &Parser::addConfig},
    {"outbox", "pages kept on disk until a gateway takes them, and followed after",
     &Parser::addOutbox},
    {"relay", "one gateway for the house's senders in front of its carriers", &Parser::addRelay},
    {"version", "the same as --version", &Parser::addVersion},
};

// Needs the words before anything is parsed, because they decide which commands get their options.
// With everyCommand the words do not matter and may be empty.
Parser::Parser(const std::vector<std::string>& args, bool everyCommand) : words(args) {
  app.name("wctp");
  // No command at all is a valid parse, as "wctp --version" needs; parseCommandLineInFull reports
  // the missing command itself.
  app.require_subcommand(0, 1);
  // Lets a command pass an option it does not know up to the program, so "wctp send --json 555 hi"
  // works. Subcommands inherit this when they are created, so it has to come before the loop that
  // adds them.
  app.fallthrough();
  addGlobalOptions();
  // A command is set up in full only when its name is one of the words: a command line names
  // the one it runs, and help and suggestions show the others by name and description alone.
  // That spares every run the building of some hundred options it never reads.
  for (const auto& [name, description, setUp] : Commands) {
    auto* cmd = app.add_subcommand(name, description);
    // A word counts wherever it stands, even as a value: "send 555 query" sets up both send and
    // query. One command too many costs only time, while one too few would make its options
    // unknown to the parser.
    if (everyCommand || std::find(words.begin(), words.end(), name) != words.end())
      (this->*setUp)(*cmd);
  }
}

// Knows the top-level names only; "get" of config is not among them. The plain reading gives up on
// such a word, since the parser could take it for a command where a value is meant.
bool namesCommand(const std::string& word) {
  for (const auto& command : Parser::Commands)
    if (word == command.name) return true;
  return false;
}

// The common line, `[global options] send [options] DEVICE TEXT`, read straight into values
// without building the parser, which takes a third of a millisecond of every run. It reads
// only what means one thing to the parser too: an option given once with a plain value (not
// empty, not like an option or a command, a number of digits alone); anything else
// (help, --choice, --flags, a repeat, a third word) it leaves to the parser.
class PlainSendReader {
 public:
  // Keeps a reference to the words, so they have to outlive the reader.
  explicit PlainSendReader(const std::vector<std::string>& words) : words_(words) {}

  // All or nothing: the first word that is refused drops everything read so far, and nothing has
  // been printed. For "--json send --msgid 7 555 hi" the flag is set, send is seen, --msgid also
  // consumes 7, and 555 and hi make the two positionals, which is the only count accepted.
  std::optional<Invocation> read() {
    for (next_ = 0; next_ < words_.size(); ++next_)
      if (!take(words_[next_])) return std::nullopt;
    if (!sendSeen_ || positionals_ != 2) return std::nullopt;
    return Invocation{global_, send_};
  }

 private:
  bool take(const std::string& word) {
    // A lone "-" is no option here but goes on as a positional, where it can be the TEXT that
    // stands for standard input.
    if (word.size() > 1 && word[0] == '-') return takeOption(word);
    // The value of the assignment is the answer: the first word that is not an option must be
    // send, and any other ends the plain reading.
    if (!sendSeen_) return sendSeen_ = word == "send";
    return takePositional(word);
  }

  // Inside a command the parser reads "++" as the command's end.
  bool endsTheCommand(const std::string& word) const { return sendSeen_ && word == "++"; }

  bool takePositional(const std::string& word) {
    if (word.empty() || namesCommand(word) || endsTheCommand(word)) return false;
    if (positionals_ == 0) send_.device = word;
    if (positionals_ == 1) send_.text = word;
    // The third positional makes the count 3 and the answer false, so surplus words are left for
    // the parser to report.
    return ++positionals_ <= 2;
  }

  bool takeOption(const std::string& name) {
    // Applies to switches as well as to options with a value, so what a repeat means is decided by
    // the parser alone.
    if (std::find(seen_.begin(), seen_.end(), name) != seen_.end()) return false;
    seen_.push_back(name);
    // Looked up before the test for send, so global options are taken on either side of the
    // command, as fallthrough allows in the parser.
    if (const auto* option = named(GlobalOptionTable, name)) return takeGlobal(*option);
    // An option of send that stands before it is refused, and the parser's error path then tells
    // where it belongs.
    if (!sendSeen_) return false;
    if (name == "--transient") {
      send_.transient = true;
      return true;
    }
    if (const auto* flag = named(FlagSwitchTable, name)) {
      send_.flags.*flag->field = true;
      return true;
    }
    // This consumes the next word before the name is known to be valid. That does no harm, because
    // an unknown name returns false below and ends the whole reading.
    const auto* value = plainValue();
    if (!value) return false;
    if (name == "--msgid") {
      send_.msgid = *value;
    } else if (name == "--priority") {
      if (std::find(Priorities.begin(), Priorities.end(), *value) == Priorities.end()) return false;
      send_.flags.priority = *value;
    } else if (const auto* text = named(MessageTextTable, name)) {
      // Rows are not tested for dated here, as send takes the delivery times too.
      send_.message.*text->field = *value;
    } else {
      return false;
    }
    return true;
  }

  bool takeGlobal(const GlobalOption& option) {
    if (option.flag) {
      global_.*option.flag = true;
      return true;
    }
    const auto* value = plainValue();
    if (!value) return false;
    if (option.text) {
      // A text outside the list is not reported here; the parser meets it again and words the
      // error.
      if (option.members && std::find(option.members->begin(), option.members->end(), *value) ==
                                option.members->end())
        return false;
      global_.*option.text = *value;
      return true;
    }
    // Digits alone keep out a sign or a space, which go to the parser. plainValue never gives an
    // empty text, so all_of cannot succeed on nothing.
    const bool plainDigits =
        std::all_of(value->begin(), value->end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!plainDigits || !numberProblem(*value, 0, option.largest).empty()) return false;
    // stoi reads in base 10, so "010" gives 10, the same as the parser gets after wholeNumber. The
    // range check comes first, and the largest in the table, 32767, fits an int.
    global_.*option.number = std::stoi(*value);
    return true;
  }

  // The word after an option, taken as its value when it is a plain one.
  const std::string* plainValue() {
    // Null means the option is the last word or the next word could mean something else to the
    // parser. Even a lone "-" is refused as a value.
    if (next_ + 1 >= words_.size()) return nullptr;
    const auto& value = words_[next_ + 1];
    if (value.empty() || value[0] == '-' || namesCommand(value) || endsTheCommand(value))
      return nullptr;
    // Moves the index that the loop in read also advances, so the value is not read a second time
    // as a word of its own.
    ++next_;
    return &value;
  }

  const std::vector<std::string>& words_;
  // The word being read; both read and plainValue move it forward.
  std::size_t next_ = 0;
  std::vector<std::string> seen_;
  bool sendSeen_ = false;
  int positionals_ = 0;
  GlobalOptions global_;
  SendOptions send_;
};

// The words of the command line that matched nothing: "...not expected: sedn --josn".
std::vector<std::string> unexpectedWords(const std::string& message) {
  // Depends on the wording of CLI11's message, where the words come after the last ": ". A message
  // without one gives an empty list, and then no hint is printed.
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
  // Without an argument get_subcommands returns the commands given on the line, so this follows
  // them down from the program to the deepest one.
  for (auto* level = &app; !level->get_subcommands().empty();) {
    level = level->get_subcommands().front();
    levels.push_back(level);
  }
  for (auto* level : levels) {
    // With an empty filter get_subcommands returns every command of the level, given or not. These
    // are the names a misspelt word is compared with.
    for (const auto* command : level->get_subcommands({})) names.push_back(command->get_name());
    for (const auto* option : level->get_options())
      for (const auto& name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

// The commands that have option, by their paths ("send", "outbox add").
std::vector<std::string> commandsWithOption(const std::string& option) {
  // Goes through commandReference, which builds a parser with every command, because the parser
  // that failed knows only the options of commands named on its line. The work falls on the error
  // path alone.
  std::vector<std::string> holders;
  for (const auto& command : commandReference()) {
    // The empty path is the program itself, whose options are not tied to a place after a command.
    if (command.path.empty()) continue;
    for (const auto& known : command.options)
      if (known.name == option) holders.push_back(command.path);
  }
  return holders;
}

// The deepest command given; the program itself for none.
CLI::App& givenCommand(CLI::App& app) {
  // Ends at the first level with no command given below it, so with no command on the line the
  // result is app and pathOf gives an empty text.
  auto* level = &app;
  while (!level->get_subcommands().empty()) level = level->get_subcommands().front();
  return *level;
}

// "wctp config unset" for the command.
std::string pathOf(const CLI::App& command) {
  std::string path;
  // Stops at the app that has no parent, so the program's name is not part of the result: unset
  // under config gives "config unset", and callers put "wctp " in front themselves.
  for (const auto* level = &command; level->get_parent(); level = level->get_parent())
    path = level->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

// "A subcommand is required" as "a subcommand is required"; "KEY is required" as it stands.
std::string withLowerFirst(std::string text) {
  // A capital as second letter marks a name such as KEY, which is kept. The casts matter because
  // isupper and tolower are undefined for a negative char.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// An option of a command given before it ("wctp --transient send") is named with its place.
bool hintOptionPlace(std::ostream& err, const std::string& word) {
  // Returns whether a hint was printed, so that the caller can go on to its spelling hint when the
  // word is no command's option.
  if (!word.starts_with("--")) return false;
  const auto holders = commandsWithOption(word);
  if (holders.empty()) return false;
  std::string list;
  for (const auto& holder : holders) list += (list.empty() ? "" : ", ") + holder;
  hint(err, word + " is an option of " + list + ": it goes after the command, as wctp " +
                holders.front() + " " + word + " ...");
  return true;
}

// Prints the error first and the hints after it. A missing argument or command ends with the help
// of the command concerned, any other error with the general help.
void reportParseError(CLI::App& app, const CLI::ParseError& error, std::ostream& err) {
  auto& given = givenCommand(app);
  const auto command = pathOf(given);
  const bool required = dynamic_cast<const CLI::RequiredError*>(&error) != nullptr;
  std::string message = error.what();
  // CLI11 names neither the command nor the choices it has.
  if (required && !command.empty()) {
    // For "wctp config" the text becomes "config: a subcommand is required (show, get, set,
    // unset)"; for "wctp config get" it is "config get: KEY is required", with no list, as get has
    // no subcommands.
    message = command + ": " + withLowerFirst(message);
    std::string choices;
    for (const auto* sub : given.get_subcommands({}))
      choices += (choices.empty() ? "" : ", ") + sub->get_name();
    if (!choices.empty() && given.get_subcommands().empty()) message += " (" + choices + ")";
  }
  status(err, message, Priority::Error);
  if (dynamic_cast<const CLI::ExtrasError*>(&error)) {
    const auto names = validNames(app);
    for (const auto& word : unexpectedWords(error.what())) {
      const auto nearest = nearestName(word, names);
      // A word can be unexpected and still match a known name exactly. In "wctp --transient send
      // 555 hi" send was parsed, so its options are among the names and --transient finds itself:
      // the place is wrong, not the spelling.
      if (nearest == word && hintOptionPlace(err, word)) continue;
      if (nearest) hint(err, "for \"" + word + "\", did you mean " + *nearest + "?");
    }
  }
  if (!command.empty() && required) {
    hint(err, "wctp " + command + " --help shows what it takes");
    return;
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

namespace {

// Adds the entry of a command before those of its subcommands, so reference lists a parent ahead
// of its children, starting with the program under the empty path.
void describe(const CLI::App& command, const std::string& path,
              std::vector<CommandReference>& reference) {
  CommandReference entry{path, {}, {}};
  for (const auto* option : command.get_options()) {
    if (option->get_positional()) continue;
    // A flag expects no value, so its maximum is 0.
    const bool takesValue = option->get_expected_max() > 0;
    for (const auto& name : option->get_lnames())
      entry.options.push_back({"--" + name, takesValue});
    // Short names are listed only for an option without a long one; -V,--version appears as
    // --version alone.
    if (option->get_lnames().empty())
      for (const auto& name : option->get_snames())
        entry.options.push_back({"-" + name, takesValue});
  }
  // The filter that accepts everything is needed: without one only commands given on a parsed line
  // are returned, and nothing has been parsed here.
  const auto subcommands = command.get_subcommands([](const CLI::App*) { return true; });
  for (const auto* sub : subcommands) entry.subcommands.push_back(sub->get_name());
  reference.push_back(std::move(entry));
  for (const auto* sub : subcommands)
    describe(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), reference);
}

}  // namespace

// Sets up every command without parsing anything, so no callback runs. The empty list is declared
// before the parser, which refers to it, and so outlives it.
std::vector<CommandReference> commandReference() {
  const std::vector<std::string> none;
  Parser parser(none, true);
  std::vector<CommandReference> reference;
  describe(parser.app, "", reference);
  return reference;
}

std::optional<Invocation> readPlainSend(const std::vector<std::string>& args) {
  return PlainSendReader(args).read();
}

// The plain reading prints nothing when it declines, so the full parse can begin again with the
// same words. Either way the form of the status lines is set before the caller gets the
// Invocation.
ParseResult parseCommandLine(const std::vector<std::string>& args, std::ostream& out,
                             std::ostream& err) {
  if (auto plain = readPlainSend(args)) {
    jsonStatusLines(plain->global.json);
    return std::move(*plain);
  }
  return parseCommandLineInFull(args, out, err);
}

ParseResult parseCommandLineInFull(const std::vector<std::string>& args, std::ostream& out,
                                   std::ostream& err) {
  Parser parser(args);
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    parser.app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // CLI11 also leaves the parse by an exception for --help, with exit code 0; exit then prints
    // the help on out and returns the status.
    if (e.get_exit_code() == 0) return parser.app.exit(e, out, err);  // --help
    // Has to come before the report, so that the error line takes the form asked for by --json, as
    // far as the parse had stored it.
    jsonStatusLines(parser.global.json);
    reportParseError(parser.app, e, err);
    return exitstatus::Usage;
  }
  jsonStatusLines(parser.global.json);
  // Tested before the command, so "wctp --version probe" prints the versions and probes nothing.
  if (parser.showVersion) {
    printVersion(parser.global.json, out);
    return exitstatus::Accepted;
  }
  if (!parser.chosen) {
    status(err, "a command is required", Priority::Error);
    hint(err, "wctp --help lists the commands, wctp COMMAND --help their options");
    return exitstatus::Usage;
  }
  // Copies both parts, since the parser that holds them ends with this function.
  return Invocation{parser.global, *parser.chosen};
}

// Returns the exit status of the command's function. The branches are chosen at compile time, so
// each type of options needs to fit only its own call.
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
        } else if constexpr (std::is_same_v<Options, LocateOptions>) {
          return locateCommand(global, options);
        } else if constexpr (std::is_same_v<Options, ProbeOptions>) {
          return probeCommand(global);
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
        } else if constexpr (std::is_same_v<Options, ConfigUnsetOptions>) {
          return configUnsetCommand(global, options.key);
        } else if constexpr (std::is_same_v<Options, OutboxInvocation>) {
          return outboxCommand(global, options);
        } else if constexpr (std::is_same_v<Options, RelayInvocation>) {
          return relayCommand(global, options);
        } else {
          // Taken by ConfigSetOptions, the one type not named above. A new command needs a branch
          // of its own: without one its options would land here, and fail to compile unless they
          // have a key and a value.
          return configSetCommand(global, options.key, options.value);
        }
      },
      invocation.command);
}

}  // namespace wctp::cli
