// Error texts as the screens show them: the shell hands over what quillet
// wrote, terminal colour codes and all.

// A terminal's control sequences: CSI (ESC [ or its 8-bit form) up to its
// final byte, OSC up to BEL or ST, the string commands (DCS, SOS, PM, APC)
// up to ST, the other two- and three-byte escapes, and an introducer that
// the text cuts off.
const ESCAPES = new RegExp(
  [
    "(?:\\x1b\\[|\\x9b)[0-?]*[ -/]*(?:[@-~]|$)",
    "(?:\\x1b\\]|\\x9d)[^\\x07\\x1b\\x9c]*(?:\\x07|\\x1b\\\\|\\x9c|$)",
    "(?:\\x1b[PX^_]|[\\x90\\x98\\x9e\\x9f])[^\\x1b\\x9c]*(?:\\x1b\\\\|\\x9c|$)",
    "\\x1b[ -/]*[0-~]",
    "\\x1b",
  ].join("|"),
  "g",
);

// The text without its terminal control sequences, with Windows line ends
// as plain ones. Everything else stays as it is.
export function withoutEscapes(text: string): string {
  return text.replace(ESCAPES, "").replace(/\r\n/g, "\n");
}

// An error text split for the screen: its first line that holds anything
// (the cause, shown in full) and the lines after it, without the blank
// lines at either end.
export function errorLines(text: string): { first: string; rest: string } {
  const lines = withoutEscapes(text).split("\n");
  const start = lines.findIndex((l) => l.trim() !== "");
  if (start < 0) return { first: "", rest: "" };
  let end = lines.length;
  while (end > start + 1 && lines[end - 1].trim() === "") end--;
  let from = start + 1;
  while (from < end && lines[from].trim() === "") from++;
  return { first: lines[start], rest: lines.slice(from, end).join("\n") };
}
