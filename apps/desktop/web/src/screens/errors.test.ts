import { describe, expect, it } from "vitest";
import { errorLines, withoutEscapes } from "./errors";

describe("withoutEscapes", () => {
  it.each([
    ["colour codes", "\x1b[1;31m✗ no credentials\x1b[0m", "✗ no credentials"],
    ["a bare reset and 256 colours", "\x1b[m\x1b[38;5;196mred\x1b[39m", "red"],
    ["the 8-bit CSI", "\x9b31mred\x9b0m", "red"],
    ["a link (OSC 8) ended by ST", "see \x1b]8;;https://x.example\x1b\\docs\x1b]8;;\x1b\\", "see docs"],
    ["a title (OSC 0) ended by BEL", "\x1b]0;quillet\x07done", "done"],
    ["a device control string", "a\x1bPq#0;2;0;0;0\x1b\\b", "ab"],
    ["a charset selection and a keypad mode", "\x1b(Bplain\x1b=", "plain"],
    ["a sequence cut off at the end", "cause\x1b[1;3", "cause"],
    ["an escape the text ends with", "ab\x1b", "ab"],
    ["Windows line ends", "one\r\ntwo", "one\ntwo"],
    ["text with brackets and no escape", "[1;31m stays [0m", "[1;31m stays [0m"],
    ["other text unchanged", "✗ Not a directory: /home/dev/.cursor\ttab", "✗ Not a directory: /home/dev/.cursor\ttab"],
  ])("%s", (_name, text, shown) => {
    expect(withoutEscapes(text)).toBe(shown);
  });
});

describe("errorLines", () => {
  it.each([
    ["one line", "Error: not logged in", { first: "Error: not logged in", rest: "" }],
    ["the cause first, the rest after it", "\x1b[31mError: mkdir: Not a directory\x1b[0m\n  at a\n  at b", { first: "Error: mkdir: Not a directory", rest: "  at a\n  at b" }],
    ["blank lines around", "\n\n  \ncause\n\n\ndetail\n\n", { first: "cause", rest: "detail" }],
    ["a line of colour codes only counts as blank", "\x1b[0m\ncause", { first: "cause", rest: "" }],
    ["nothing", "\x1b[0m\n \n", { first: "", rest: "" }],
  ])("%s", (_name, text, lines) => {
    expect(errorLines(text)).toEqual(lines);
  });
});
