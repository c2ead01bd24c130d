#!/usr/bin/env node
// Connects to MCP servers the way the AI tools do, with MCP clients that we
// did not write: the MCP TypeScript SDK's streamable HTTP client for an entry
// with a URL, and mcp-remote (from this folder's node_modules, as
// `npx -y mcp-remote URL` would run it) over stdio for an entry that starts
// it. Where a tool's own reader of its file is published, the file is read
// with it: Cline's settings loader (@cline/core), whose transport must be
// streamable HTTP and whose own probe must connect, and Continue's config
// library (@continuedev/config-yaml), whose schema must accept the file and
// whose conversion must give streamable HTTP. Each connection initializes
// and lists the server's tools; with --call it then calls the first one,
// with the arguments its schema requires.
//
//   node mcp-tools.mjs --home DIR [--app-data DIR] [--json] [--call]
//       every server entry of the nine AI tools' files under DIR (the
//       application-data folder defaults to DIR/.config)
//   node mcp-tools.mjs --entry JSON [--json] [--call] [--calls N] [--pause-file PATH]
//       one entry as a file holds it; with --pause-file, the tools are listed,
//       the line {"listed":true} is printed, and what follows waits until
//       PATH exists
//
// --calls N calls the first tool N times, one after the other on the same
// client (calls, in the JSON, says how many were answered). For an entry
// with a URL, connections says how many HTTP connections the client opened.
//
// With --json, one JSON object a line for each entry: client, server,
// transport ("http" or "mcp-remote"), ok, for a file read with its tool's
// reader that reader and readAs (the transport it gave; for Cline also
// probe, its own probe's {connected, error}), and either protocolVersion,
// serverInfo, tools (name, description, inputSchema) and call (the call's
// text, with --call), or error (with status, the HTTP status, when one came). Without it,
// a few lines a server for people. The exit status is 0 when every entry
// worked, 1 when one failed (or, with --home, when the list of files below
// is not quillet's client table), 2 for a wrong command line.
import dc from "node:diagnostics_channel";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const here = path.dirname(fileURLToPath(import.meta.url));

// The HTTP connections that this process's fetch has opened so far.
let opened = 0;
dc.channel("undici:client:connected").subscribe(() => opened++);
const mcpRemote = path.join(here, "node_modules", "mcp-remote", "dist", "proxy.js");

// Where each AI tool reads its MCP servers: the folder ("home" or
// "appData"), the file below it, and the member that holds the servers.
const clients = [
  ["claude-code", "Claude Code", "home", ".claude.json", "mcpServers"],
  ["claude-desktop", "Claude Desktop", "appData", "Claude/claude_desktop_config.json", "mcpServers"],
  ["cursor", "Cursor", "home", ".cursor/mcp.json", "mcpServers"],
  ["windsurf", "Windsurf", "home", ".codeium/windsurf/mcp_config.json", "mcpServers"],
  ["vscode", "VS Code", "appData", "Code/User/mcp.json", "servers"],
  ["cline", "Cline", "appData", "Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json",
    "mcpServers"],
  ["continue", "Continue", "home", ".continue/mcpServers/quillet.json", "mcpServers"],
  ["zed", "Zed", "home", ".config/zed/settings.json", "context_servers"],
  ["amazon-q", "Amazon Q Developer", "home", ".aws/amazonq/mcp.json", "mcpServers"],
].map(([key, name, folder, file, member]) => ({ key, name, folder, file, member }));

// quillet's client table, as its contract test writes it: a client added
// there and not here would be passed over without a word.
function checkClientTable() {
  const table = JSON.parse(fs.readFileSync(path.join(here, "..", "contract", "clients.json"), "utf8"));
  const known = clients.map((c) => c.key);
  if (JSON.stringify(table) !== JSON.stringify(known)) {
    throw new Error(`mcp-tools.mjs knows the files of ${known.join(", ")}; quillet's client table is ${table.join(", ")}`);
  }
}

// JSON with comments and trailing commas, as several of the tools accept.
function parseCommented(text) {
  let out = "";
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '"') {
      let j = i + 1;
      while (j < text.length && text[j] !== '"') j += text[j] === "\\" ? 2 : 1;
      out += text.slice(i, j + 1);
      i = j;
    } else if (c === "/" && text[i + 1] === "/") {
      while (i < text.length && text[i] !== "\n") i++;
      out += "\n";
    } else if (c === "/" && text[i + 1] === "*") {
      i = text.indexOf("*/", i + 2);
      if (i < 0) throw new Error("unterminated comment");
      i++;
    } else if (c === "," && closesAfter(text, i + 1)) {
      // a trailing comma: dropped
    } else {
      out += c;
    }
  }
  return JSON.parse(out);
}

// Whether only blanks and comments stand between text[from] and a closing
// bracket.
function closesAfter(text, from) {
  for (let i = from; i < text.length; i++) {
    const c = text[i];
    if (c === " " || c === "\t" || c === "\n" || c === "\r") continue;
    if (c === "/" && text[i + 1] === "/") {
      while (i < text.length && text[i] !== "\n") i++;
      continue;
    }
    if (c === "/" && text[i + 1] === "*") {
      const end = text.indexOf("*/", i + 2);
      if (end < 0) return false;
      i = end + 1;
      continue;
    }
    return c === "}" || c === "]";
  }
  return false;
}

// How a tool reaches an entry: a URL, or mcp-remote with one.
function connectionOf(entry) {
  if (typeof entry !== "object" || entry === null) return { error: "the entry is not an object" };
  const url = entry.url ?? entry.serverUrl;
  if (typeof url === "string") return { transport: "http", url };
  const args = entry.args ?? [];
  if (entry.command === "npx" && args.length === 3 && args[0] === "-y" && args[1] === "mcp-remote") {
    return { transport: "mcp-remote", url: args[2] };
  }
  return { error: `no way to reach it: ${JSON.stringify(entry)}` };
}

// Arguments that the tool's input schema asks for.
function argumentsFor(schema) {
  const args = {};
  for (const name of schema?.required ?? []) {
    const type = schema.properties?.[name]?.type;
    args[name] = type === "integer" || type === "number" ? 1 : type === "boolean" ? true : "example";
  }
  return args;
}

async function waitForFile(file) {
  while (!fs.existsSync(file)) await new Promise((done) => setTimeout(done, 20));
}

// The HTTP status of a failed request, when the error names one.
function statusOf(error) {
  if (typeof error?.code === "number" && error.code >= 100 && error.code < 600) return error.code;
  const m = /HTTP (\d{3})/.exec(String(error?.message));
  return m ? Number(m[1]) : undefined;
}

async function connect({ transport, url }, options) {
  const report = { transport, url };
  const openedBefore = opened;
  let stderr = "";
  let mcpHome;
  let link;
  if (transport === "http") {
    link = new StreamableHTTPClientTransport(new URL(url));
  } else {
    // mcp-remote keeps its state under ~/.mcp-auth: a home of its own.
    mcpHome = fs.mkdtempSync(path.join(os.tmpdir(), "mcp-remote-"));
    link = new StdioClientTransport({
      command: process.execPath,
      args: [mcpRemote, url],
      env: { PATH: process.env.PATH ?? "", HOME: mcpHome },
      stderr: "pipe",
    });
    link.stderr?.on("data", (chunk) => (stderr += chunk));
  }
  const client = new Client({ name: "orvane-mcp-tools", version: "1.0.0" });
  try {
    await client.connect(link);
    report.protocolVersion = link.protocolVersion ?? null;
    report.serverInfo = client.getServerVersion();
    const { tools } = await client.listTools();
    report.tools = tools.map(({ name, description, inputSchema }) => ({ name, description, inputSchema }));
    if (options.pauseFile) {
      process.stdout.write(JSON.stringify({ listed: true }) + "\n");
      await waitForFile(options.pauseFile);
    }
    // One after the other on the same client, as a tool at work calls them.
    for (let i = 0; options.call && i < (options.calls ?? 1) && tools.length > 0; i++) {
      const result = await client.callTool({ name: tools[0].name, arguments: argumentsFor(tools[0].inputSchema) });
      const text = (result.content ?? []).filter((c) => c.type === "text").map((c) => c.text).join("\n");
      if (result.isError) throw new Error(`the tool failed: ${text}`);
      report.call = text;
      report.calls = i + 1;
    }
    report.ok = true;
  } catch (error) {
    report.ok = false;
    report.error = String(error?.message ?? error);
    const status = statusOf(error);
    if (status !== undefined) report.status = status;
    if (stderr) report.stderr = stderr.trim().split("\n").slice(-8).join("\n");
  } finally {
    await client.close().catch(() => {});
    if (mcpHome) fs.rmSync(mcpHome, { recursive: true, force: true });
    if (transport === "http") report.connections = opened - openedBefore;
  }
  return report;
}

// The tools' own readers of their files, where published: each gives the
// file's entries as the tool reads them.
const ownReaders = {
  async cline(file) {
    const { resolveMcpServerRegistrations } = await import("@cline/core");
    return resolveMcpServerRegistrations({ filePath: file }).map(({ name, transport }) => ({
      server: name,
      reader: "@cline/core",
      readAs: transport.type,
      ...(transport.type === "streamableHttp"
        ? { transport: "http", url: transport.url }
        : { error: `Cline reads it as ${transport.type}` }),
    }));
  },
  async continue(file) {
    const yaml = await import("@continuedev/config-yaml");
    const parsed = yaml.claudeDesktopLikeConfigFileSchema.safeParse(JSON.parse(fs.readFileSync(file, "utf8")));
    if (!parsed.success) throw new Error(`Continue's schema refuses it: ${parsed.error.message}`);
    return yaml.converMcpServersJsonConfigFileToYamlBlocks(parsed.data).yamlConfigs.map((block) => ({
      server: block.name,
      reader: "@continuedev/config-yaml",
      readAs: block.type,
      ...(block.type === "streamable-http"
        ? { transport: "http", url: block.url }
        : { error: `Continue reads it as ${block.type}` }),
    }));
  },
};

// Every server entry of the tools' files under home, in the table's order.
async function entriesUnder(home, appData) {
  const out = [];
  for (const c of clients) {
    const file = path.join(c.folder === "home" ? home : appData, c.file);
    if (!fs.existsSync(file)) continue;
    const where = { client: c.key, clientName: c.name, file };
    try {
      if (ownReaders[c.key]) {
        for (const entry of await ownReaders[c.key](file)) out.push({ ...where, ...entry });
        continue;
      }
      const servers = parseCommented(fs.readFileSync(file, "utf8"))?.[c.member] ?? {};
      for (const [server, entry] of Object.entries(servers)) out.push({ ...where, server, ...connectionOf(entry) });
    } catch (error) {
      out.push({ ...where, error: `cannot read the file: ${error.message}` });
    }
  }
  return out;
}

// Cline's own connection probe of an entry of its file.
async function probeAsCline(e) {
  const { probeMcpServerConnection } = await import("@cline/core");
  const { connected, error } = await probeMcpServerConnection({ serverName: e.server, filePath: e.file });
  return { connected, ...(error ? { error } : {}) };
}

function printHuman(r) {
  const where = `${r.clientName ?? r.client ?? "entry"} → ${r.server ?? r.url}`;
  if (!r.ok) {
    console.log(`✗ ${where}: ${r.error ?? `Cline's probe did not connect: ${r.probe?.error}`}`);
    if (r.stderr) console.log(r.stderr.replace(/^/gm, "    "));
    return;
  }
  const read = r.reader ? `, read by ${r.reader}` : "";
  console.log(`✓ ${where} (${r.transport}${r.url ? ", " + r.url : ""}${read}): ${r.tools.length} tools`);
  for (const t of r.tools) console.log(`    ${t.name.padEnd(22)} ${t.description ?? ""}`);
}

function usage(problem) {
  process.stderr.write(`mcp-tools: ${problem}\nusage: mcp-tools.mjs --home DIR [--app-data DIR] [--json] [--call]\n` +
    "       mcp-tools.mjs --entry JSON [--json] [--call] [--calls N] [--pause-file PATH]\n");
  process.exit(2);
}

async function main() {
  const options = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    if (flag === "--json" || flag === "--call") {
      options[flag.slice(2)] = true;
      continue;
    }
    const key = {
      "--home": "home", "--app-data": "appData", "--entry": "entry", "--pause-file": "pauseFile", "--calls": "calls",
    }[flag];
    if (!key) usage(`unknown flag ${flag}`);
    if (i + 1 === argv.length) usage(`${flag} needs a value`);
    options[key] = argv[++i];
  }
  if (options.calls !== undefined) {
    options.calls = Number(options.calls);
    if (!Number.isInteger(options.calls) || options.calls < 1) usage("--calls needs a count of at least 1");
    options.call = true;
  }
  if (!options.home === !options.entry) usage("give --home or --entry");

  let entries;
  if (options.entry) {
    let entry;
    try {
      entry = JSON.parse(options.entry);
    } catch (error) {
      usage(`--entry is not JSON: ${error.message}`);
    }
    entries = [connectionOf(entry)];
  } else {
    try {
      checkClientTable();
    } catch (error) {
      process.stderr.write(`mcp-tools: ${error.message}\n`);
      process.exit(1);
    }
    entries = await entriesUnder(options.home, options.appData ?? path.join(options.home, ".config"));
    if (entries.length === 0 && !options.json) console.log(`no AI tool under ${options.home} has MCP servers configured`);
  }

  let failed = false;
  for (const e of entries) {
    // One at a time: each mcp-remote is a process of its own.
    const r = e.error ? { ...e, ok: false } : { ...e, ...(await connect(e, options)) };
    if (!e.error && e.reader === "@cline/core") {
      r.probe = await probeAsCline(e).catch((error) => ({ connected: false, error: String(error?.message ?? error) }));
      if (!r.probe.connected) r.ok = false;
    }
    failed ||= !r.ok;
    if (options.json) process.stdout.write(JSON.stringify(r) + "\n");
    else printHuman(r);
  }
  process.exit(failed ? 1 : 0);
}

await main();
