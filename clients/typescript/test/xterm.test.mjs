// A stock terminal client on the raw attach route: a headless xterm.js with its attach add-on,
// authenticated by the subprotocol pair as a browser must be, reproduces the helper's own screen
// of the task, and what is typed into it reaches the program.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { AttachAddon } from "@xterm/addon-attach";
import headless from "@xterm/headless";
import WebSocket from "ws";

import { HelperClient, HelperError, discover } from "../dist/index.js";
import { startHelper, token } from "./helper.mjs";

const { Terminal } = headless;
// The add-on checks the socket's state against the global WebSocket's constants, which Node
// before 22 has only behind a flag; ws has the same ones.
globalThis.WebSocket ??= WebSocket;

let helper, client, baseUrl;

before(async () => {
  helper = await startHelper();
  const found = await discover(helper.runFile);
  baseUrl = found.baseUrl;
  client = new HelperClient({ ...found, token });
});

after(() => helper?.stop());

const cols = 80, rows = 24;
// The headless terminal's buffer is read through its proposed API.
const options = { cols, rows, allowProposedApi: true };
const esc = "\\033";
const longLine = Array.from({ length: 13 }, (_, i) => `wrap${String(i).padStart(2, "0")}-=+`).join("");

// Drawn with printf escapes; the screen then holds still while the program waits for a line,
// which it shows before it exits. Everything here is rendered alike by both emulators (the
// README's attach section says what is not).
const drawing = [
  // Text that the clear must remove, then the clear and the cursor home.
  `printf 'gone after the clear\\r\\n%.0s' 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30`,
  `printf '${esc}[2J${esc}[H${esc}]0;drawn by printf\\007'`,
  // Colours and attributes: bold, red, underline, background, reverse, 256 colours, true colour,
  // italic, struck through.
  `printf '${esc}[1;31mbold red${esc}[0m ${esc}[4;44munderlined on blue${esc}[0m ${esc}[7mreverse${esc}[27m ${esc}[38;5;208m256${esc}[38;2;10;200;30m true${esc}[0m ${esc}[3mitalic${esc}[23m ${esc}[9mstruck${esc}[29m\\n'`,
  // A line longer than the width wraps onto the next row.
  `printf '%s\\n' '${longLine}'`,
  // Absolute cursor movement, then relative moves and an erase to the end of the line.
  `printf '${esc}[5;10Hat row 5, column 10'`,
  `printf '${esc}[7;1Hthis tail is erased${esc}[7;5H${esc}[K'`,
  `printf '${esc}[8;20H${esc}[2Aup two${esc}[3Bdown three${esc}[10Dback ten'`,
  // Non-ASCII and wide characters; the bars show where the columns land.
  `printf '${esc}[11;1H|é ñ ü ß Ω ж → ✓ €|'`,
  `printf '${esc}[12;1H|日本語 한국어 中文|'`,
  // A saved and restored cursor, and inserted and deleted characters.
  `printf '${esc}[13;1Habcdefghij${esc}[13;3H${esc}[2P${esc}[13;6H${esc}[3@${esc}7${esc}[20;70Hfar${esc}8!'`,
  // The cursor, compared after the prompt and after the answer, lands behind wide characters.
  `printf '${esc}[15;1H中文 ready> '`,
  `IFS= read -r line`,
  `printf 'got [%s]' "$line"`,
  `exit 3`,
].join("; ");

// The attachment of a headless xterm.js to the task: its terminal, and the count of output
// bytes received and of those that the terminal has parsed.
function attachXterm(id) {
  const terminal = new Terminal(options);
  const url = `${baseUrl.replace(/^http/, "ws")}/v1/tasks/${id}/attach?mode=raw`;
  const socket = new WebSocket(url, ["pliv.v1", `pliv.bearer.${token}`]);
  // The add-on sets binaryType to "arraybuffer" itself and writes each message to the terminal,
  // from a listener added before the one below.
  terminal.loadAddon(new AttachAddon(socket));
  const seen = { received: 0, parsed: 0, texts: [], title: "" };
  terminal.onTitleChange((title) => (seen.title = title));
  socket.addEventListener("message", (e) => {
    if (typeof e.data === "string") return seen.texts.push(e.data);
    seen.received += e.data.byteLength;
    const upTo = seen.received;
    // Writes are parsed in order: this one's callback runs once the add-on's write of the same
    // message has been parsed.
    terminal.write("", () => (seen.parsed = upTo));
  });
  const opened = new Promise((done, fail) => {
    socket.on("open", () => done(socket.protocol));
    socket.on("unexpected-response", (_, res) => fail(new Error(`attach answered ${res.statusCode}`)));
    socket.on("error", fail);
  });
  const closed = new Promise((done) => socket.on("close", (code, reason) => done({ code, reason: reason.toString() })));
  return { terminal, socket, seen, opened, closed };
}

// xterm's viewport as the helper's screen answer shows it. xterm trims only the cells never
// written to; the helper trims the spaces written too.
function xtermScreen(terminal) {
  const buffer = terminal.buffer.active;
  const lines = [];
  for (let y = 0; y < terminal.rows; y++)
    lines.push(buffer.getLine(buffer.baseY + y).translateToString(true).replace(/ +$/, ""));
  return { lines, cursor: { col: buffer.cursorX, row: buffer.cursorY } };
}

// Each row of xterm's viewport as runs of cells alike in width, colours and attributes:
// "3-10 fg=P256:208 bold: text".
function xtermCells(terminal) {
  const buffer = terminal.buffer.active;
  const mode = (m) => ({ 0: "default", 0x1000000: "P16", 0x2000000: "P256", 0x3000000: "RGB" })[m] ?? m;
  const rows = [];
  for (let y = 0; y < terminal.rows; y++) {
    const line = buffer.getLine(buffer.baseY + y);
    const runs = [];
    let run;
    for (let x = 0; x < terminal.cols; x++) {
      const c = line.getCell(x);
      const flags = ["bold", "italic", "dim", "underline", "blink", "inverse", "invisible", "strikethrough", "overline"]
        .filter((f) => c[`is${f[0].toUpperCase()}${f.slice(1)}`]());
      const look = [`fg=${mode(c.getFgColorMode())}:${c.getFgColor()}`, `bg=${mode(c.getBgColorMode())}:${c.getBgColor()}`,
                    `width=${c.getWidth()}`, ...flags].join(" ");
      if (run?.look !== look) runs.push((run = { from: x, to: x, look, text: "" }));
      run.to = x;
      run.text += c.getChars() || (c.getWidth() ? " " : "");
    }
    rows.push(runs.map((r) => `${r.from}-${r.to} ${r.look}: ${r.text}`));
  }
  return rows;
}

function showScreens(helperScreen, ours) {
  const side = (s) => s.lines.map((l, i) => `${String(i).padStart(2)}|${l}`).join("\n");
  return `helper (offset ${helperScreen.offset}, cursor ${JSON.stringify(helperScreen.cursor)}):\n${side(helperScreen)}\n` +
         `xterm.js (cursor ${JSON.stringify(ours.cursor)}):\n${side(ours)}`;
}

const pause = () => new Promise((r) => setTimeout(r, 20));

// The helper's screen, asked again while it answers 503 (a slow worker being replaced).
async function helperScreen(id, options) {
  for (const until = Date.now() + 20000; ; await pause()) {
    try {
      return await client.getTaskScreen(id, options);
    } catch (e) {
      if (!(e instanceof HelperError && e.status === 503) || Date.now() > until) throw e;
    }
  }
}

// Waits until the helper's screen shows `mark` and xterm has parsed the output up to the
// screen's offset, then compares the two.
async function sameScreens(id, { terminal, seen }, mark) {
  let screen;
  for (const until = Date.now() + 20000; Date.now() < until; await pause()) {
    screen = await helperScreen(id);
    if (screen.lines.some((l) => l.includes(mark)) && seen.parsed === screen.offset) break;
  }
  assert.ok(screen.lines.some((l) => l.includes(mark)), `the helper's screen shows ${JSON.stringify(mark)}:\n${screen.lines.join("\n")}`);
  assert.equal(seen.parsed, screen.offset, `xterm.js parsed the output up to the screen's offset (${seen.received} bytes received)`);
  assert.deepEqual({ cols: screen.cols, rows: screen.rows }, { cols: terminal.cols, rows: terminal.rows }, "the same size");
  assert.equal(seen.title, screen.title, "the same window title");
  const ours = xtermScreen(terminal);
  const theirs = { lines: screen.lines, cursor: { col: screen.cursor.col, row: screen.cursor.row } };
  assert.deepEqual(ours, theirs, `the screens differ\n${showScreens(screen, ours)}`);
  return screen;
}

test("xterm.js attached in raw mode draws the helper's screen, and its typing reaches the program", async () => {
  await client.startTask({ id: "draw", command: drawing, terminal: { cols, rows } });
  const attached = attachXterm("draw");
  assert.equal(await attached.opened, "pliv.v1");
  const first = await sameScreens("draw", attached, "ready>");
  assert.ok(first.lines.includes(longLine.slice(0, cols)) && first.lines.includes(longLine.slice(cols)),
            `the long line wraps:\n${first.lines.join("\n")}`);
  assert.ok(!first.lines.some((l) => l.includes("gone")), "the clear removed what came before it");
  assert.equal(first.title, "drawn by printf");

  // The colours and attributes: the helper's redraw of its screen, written to a fresh xterm.js,
  // shows the same cells as the attached one.
  const ansi = await helperScreen("draw", { ansi: true });
  assert.equal(ansi.offset, first.offset, "the screen held still");
  const redrawn = new Terminal(options);
  await new Promise((done) => redrawn.write(Buffer.from(ansi.data, "base64"), done));
  assert.deepEqual(xtermCells(redrawn), xtermCells(attached.terminal), "the helper's redraw shows the cells xterm.js drew");
  assert.deepEqual(xtermScreen(redrawn), xtermScreen(attached.terminal));
  redrawn.dispose();

  // Typed as a person would, through the terminal's onData and the add-on's text messages.
  attached.terminal.input("héllo 世界 typed\r");
  await sameScreens("draw", attached, "got [héllo 世界 typed]");
  assert.deepEqual(await attached.closed, { code: 1000, reason: '{"code":3,"signal":"","state":"exited"}' });
  assert.deepEqual(attached.seen.texts, [], "raw mode sends no text messages");
  attached.terminal.dispose();
});
