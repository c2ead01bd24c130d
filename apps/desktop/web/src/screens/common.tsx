// Pieces the screens share for what the organisation and the shell send:
// names that may repeat, be empty, very long or right-to-left, and
// failures of any kind.
import type { CSSProperties } from "react";
import { errorText } from "../bridge/bridge";
import { ScrollBox, Text } from "../kit/controls";
import { errorLines } from "./errors";
import "./screens.css";

// One key per item, from keyOf, that stays distinct when keyOf repeats: the
// n-th item with the same base gets "n:base". The first one's key does not
// depend on later items, so an item keeps its key while its earlier twins
// stay.
export function distinctKeys<T>(items: readonly T[], keyOf: (item: T) => string): string[] {
  const seen = new Map<string, number>();
  return items.map((item) => {
    const base = keyOf(item);
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    return `${n}:${base}`;
  });
}

// A row-id function for a table over rows: distinct keys from keyOf, by
// the row itself (the rows are distinct objects, as every reply's are).
export function rowIds<T extends object>(rows: readonly T[], keyOf: (row: T) => string): (row: T) => string {
  const keys = distinctKeys(rows, keyOf);
  const byRow = new Map(rows.map((row, i) => [row, keys[i]]));
  return (row) => byRow.get(row) ?? keyOf(row);
}

// A failure as text: an error's message, a text as it is, nothing as "".
export function failureText(e: unknown): string {
  if (e === undefined || e === null) return "";
  return errorText(e) ?? String(e);
}

interface OneLineProps {
  text: string;
  size: number;
  color: string;
  weight?: string | number;
  mono?: boolean;
  style?: CSSProperties;
  testID?: string;
}

// A text on one line, cut with an ellipsis and shown whole in its tooltip.
// Its direction is isolated from what stands around it, so a right-to-left
// name cannot reorder its neighbours. style is the outer block's.
export function OneLine({ text, size, color, weight, mono, style, testID }: OneLineProps) {
  return (
    <div title={text} style={{ minWidth: 0, overflow: "hidden", ...style }}>
      <Text size={size} color={color} weight={weight} mono={mono} numberOfLines={1} style={{ unicodeBidi: "isolate" }} testID={testID}>
        {text}
      </Text>
    </div>
  );
}

interface ErrorTextProps {
  text: string;
  size: number;
  mono?: boolean;
  align?: "center";
  testID?: string;
}

// An error text as the screen shows it, without terminal control
// sequences: its first line (the cause) whole, in the error's colour, and
// the lines after it in a box of a few lines' height that scrolls and then
// takes keyboard focus.
export function ErrorText({ text, size, mono, align, testID }: ErrorTextProps) {
  const { first, rest } = errorLines(text);
  return (
    <div className="error-text" style={{ textAlign: align }} data-testid={testID}>
      <Text size={size} mono={mono} color="$error">{first}</Text>
      {rest !== "" && (
        <ScrollBox label="Error details" className="error-rest k-ring-in" style={{ fontSize: size }}>
          <div>
            <Text size={size} mono={mono} color="$error">{rest}</Text>
          </div>
        </ScrollBox>
      )}
    </div>
  );
}
