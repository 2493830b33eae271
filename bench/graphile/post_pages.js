// graphile-worker running the outbox benchmark's job: each job posts its WCTP document to the
// loopback gateway and is committed as done; runs until no job is left.
//   node post_pages.js CONNECTION_STRING GATEWAY_URL DOCUMENT_FILE CONCURRENCY
"use strict";
const fs = require("fs");
const http = require("http");
const { runOnce } = require("graphile-worker");

const [connectionString, gatewayUrl, documentFile, concurrency] = process.argv.slice(2);
const gateway = new URL(gatewayUrl.includes("://") ? gatewayUrl : `http://${gatewayUrl}`);
// The document the outbox posted, each job's own message identifier in it.
const template = fs.readFileSync(documentFile, "utf8");

function post(body) {
  return new Promise((resolve, reject) => {
    const request = http.request(
      {
        host: gateway.hostname,
        port: gateway.port,
        path: gateway.pathname,
        method: "POST",
        headers: { "Content-Type": "text/xml", "Content-Length": Buffer.byteLength(body) },
      },
      (response) => {
        response.resume();
        response.on("end", () =>
          response.statusCode === 200 ? resolve() : reject(new Error(`HTTP ${response.statusCode}`)),
        );
      },
    );
    request.on("error", reject);
    request.end(body);
  });
}

runOnce({
  connectionString,
  concurrency: Number(concurrency),
  noHandleSignals: true,
  taskList: {
    post_page: async (payload) => {
      await post(template.replace(/messageID="[^"]*"/, `messageID="${payload.msgid}"`));
    },
  },
}).catch((error) => {
  console.error(error);
  process.exit(1);
});
