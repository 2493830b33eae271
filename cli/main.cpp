// The wctp program: drives a WctpControl from the shell.
#include <CLI/CLI.hpp>
#include <iostream>

#include "Commands.h"
#include "SendMany.h"

namespace {

using namespace wctp::cli;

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
      ->check(CLI::NonNegativeNumber);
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

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"wctp: send, poll for and serve WCTP 1.0 paging messages"};
  app.require_subcommand(1);
  app.fallthrough();

  GlobalOptions global;
  app.add_option("--settings", global.settings,
                 "settings file (default $XDG_CONFIG_HOME/wctp/settings.json)");
  app.add_flag("--json", global.json, "print each event as one JSON object");
  app.add_flag("--debug", global.debug, "print the traffic on standard error");
  app.add_option("--url", global.url, "gateway URL for this run");
  app.add_option("--sender", global.sender, "sender identity for this run");
  app.add_option("--timeout", global.timeout, "request time limit in seconds for this run")
      ->check(CLI::Range(0, 32767));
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

  int exitStatus = 0;
  auto run = [&exitStatus](auto command) {
    return [&exitStatus, command] { exitStatus = command(); };
  };

  SendOptions send;
  auto* sendCmd = app.add_subcommand("send", "send a text page and wait for the gateway's answer");
  sendCmd->add_option("DEVICE", send.device, "recipient")->required();
  sendCmd->add_option("TEXT", send.text, "message text, already valid XML content")->required();
  sendCmd->add_option("--msgid", send.msgid, "message identifier (generated when absent)");
  sendCmd->add_option("--choice", send.choices, "a multiple-choice reply; repeat for more");
  sendCmd->add_flag("--transient", send.transient, "send as a transient client message");
  addFlagOptions(*sendCmd, send.flags);
  addMessageOptions(*sendCmd, send.message, true);
  sendCmd->callback(run([&] { return sendCommand(global, send); }));

  SendBinaryOptions binary;
  auto* binaryCmd = app.add_subcommand("send-binary", "send the bytes of a file as a binary page");
  binaryCmd->add_option("DEVICE", binary.device, "recipient")->required();
  binaryCmd->add_option("FILE", binary.file, "file whose bytes are sent")->required();
  binaryCmd->add_flag("--base64", binary.base64, "encode the data in Base64");
  binaryCmd->add_flag("--flexsuite", binary.flexsuite, "mark the data as FLEXSuite");
  binaryCmd->add_flag("--transient", binary.transient, "send as a transient client message");
  binaryCmd->add_option("--msgid", binary.msgid, "message identifier (generated when absent)");
  addFlagOptions(*binaryCmd, binary.flags);
  addMessageOptions(*binaryCmd, binary.message, true);
  binaryCmd->callback(run([&] { return sendBinaryCommand(global, binary); }));

  SendManyOptions many;
  auto* manyCmd = app.add_subcommand(
      "send-many", "send the pages of a file of JSON lines, many at a time, one result line each");
  manyCmd->add_option("FILE", many.file, "one page a line, or - for standard input")->required();
  manyCmd->add_option("--parallel", many.parallel, "requests in flight (default 8)")
      ->check(CLI::Range(1, 1000));
  manyCmd->add_option("--retries", many.retries, "further attempts after a retryable failure")
      ->check(CLI::Range(0, 100));
  addMessageOptions(*manyCmd, many.message, true);
  manyCmd->callback(run([&] { return sendManyCommand(global, many); }));

  QueryOptions query;
  auto* queryCmd = app.add_subcommand("query", "ask for the status of a transient message");
  queryCmd->add_option("DEVICE", query.device, "recipient of the message")->required();
  queryCmd->add_option("TRACKING", query.tracking, "its tracking number")->required();
  queryCmd->add_option("--out", query.out, "write binary reply data to this file");
  queryCmd->callback(run([&] { return queryCommand(global, query); }));

  LookupOptions lookup;
  auto* lookupCmd =
      app.add_subcommand("lookup", "ask the gateway whether a device exists and what it accepts");
  lookupCmd->add_option("DEVICE", lookup.device, "the device")->required();
  lookupCmd->add_option("--msgid", lookup.msgid, "message identifier (generated when absent)");
  addMessageOptions(*lookupCmd, lookup.message, false);
  lookupCmd->callback(run([&] { return lookupCommand(global, lookup); }));

  std::string xmlFile;
  auto* xmlCmd = app.add_subcommand("submit-xml", "post a ready-made WCTP document");
  xmlCmd->add_option("FILE", xmlFile, "the document, or - for standard input")->required();
  xmlCmd->callback(run([&] { return submitXmlCommand(global, xmlFile); }));

  PollOptions poll;
  auto* pollCmd = app.add_subcommand("poll", "poll the gateway and print what arrives");
  pollCmd->add_option("--poller-id", poll.pollerId, "poller identity for this run");
  pollCmd->add_option("--password-file", poll.passwordFile,
                      "file whose first line is the password");
  pollCmd->add_option("--interval", poll.interval, "longest wait between polls, in seconds")
      ->check(CLI::Range(1, 86400));
  pollCmd->add_option("--count", poll.count, "stop after this many messages")
      ->check(CLI::NonNegativeNumber);
  pollCmd->callback(run([&] { return pollCommand(global, poll); }));

  ServeOptions serve;
  auto* serveCmd = app.add_subcommand("serve", "accept WCTP posts from gateways and print them");
  serveCmd->add_option("--port", serve.port, "TCP port (default: the ServerPort setting)")
      ->check(CLI::Range(0, 65535));
  serveCmd->add_option("--max-servers", serve.maxServers, "connection slots for this run")
      ->check(CLI::Range(0, 32767));
  serveCmd->add_option("--bind", serve.bind,
                       "address to listen on, IPv4 or IPv6 (default: every IPv4 interface)");
  serveCmd->add_option("--allow", serve.allow,
                       "take connections only from this CIDR range (repeatable)");
  serveCmd->add_option("--tls-cert", serve.tlsCert, "PEM certificate chain: serve HTTPS");
  serveCmd->add_option("--tls-key", serve.tlsKey, "PEM private key of --tls-cert");
  serveCmd->callback(run([&] { return serveCommand(global, serve); }));

  auto* demoCmd =
      app.add_subcommand("demo", "send a text and a binary page to a server of its own");
  demoCmd->callback(run([&] { return demoCommand(global); }));

  auto* configCmd = app.add_subcommand("config", "show and change the stored settings");
  configCmd->require_subcommand(1);
  configCmd->add_subcommand("show", "every setting (the secrets only as set or not)")
      ->callback(run([&] { return configShowCommand(global); }));
  std::string key;
  std::vector<std::string> value;
  auto* getCmd = configCmd->add_subcommand("get", "one setting");
  getCmd->add_option("KEY", key, "setting name")->required();
  getCmd->callback(run([&] { return configGetCommand(global, key); }));
  auto* setCmd = configCmd->add_subcommand("set", "store a setting (a secret from standard input)");
  setCmd->add_option("KEY", key, "setting name")->required();
  setCmd->add_option("VALUE", value, "new value");
  setCmd->callback(run([&] { return configSetCommand(global, key, value); }));

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  } catch (const UsageError& e) {
    std::cerr << "wctp: " << e.what() << std::endl;
    return 2;
  } catch (const wctp::Error& e) {
    std::cerr << "wctp: " << e.what() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "wctp: " << e.what() << std::endl;
    return 1;
  }
  return exitStatus;
}
