// The kit's controls: stacks, text, button, pressable block, scroll box,
// input and spinner.
import { useEffect, useRef, useState, type CSSProperties, type ReactNode, type MouseEvent, type InputHTMLAttributes, type RefObject } from "react";
import { space, size as sizes, radius } from "../theme/tokens";

type SpaceToken = keyof typeof space;

// "$2.5" → "10px"; "$-1" → "-2px"; a number stays pixels.
export function sp(token: SpaceToken | `$-${string}` | number): string {
  if (typeof token === "number") return `${token}px`;
  if (token.startsWith("$-")) return `-${space[("$" + token.slice(2)) as SpaceToken]}px`;
  return `${space[token as SpaceToken]}px`;
}
export const sz = (token: keyof typeof sizes) => `${sizes[token]}px`;
export const rad = (token: keyof typeof radius) => `${radius[token]}px`;

// "$color9" → "var(--color9)"; a plain CSS colour stays as it is.
export function col(token: string): string {
  return token.startsWith("$") ? `var(--${token.slice(1)})` : token;
}

interface StackProps {
  children?: ReactNode;
  style?: CSSProperties;
  className?: string;
  flex?: number;
  onClick?: (e: MouseEvent) => void;
  testID?: string;
  title?: string;
}

function stack(kind: "k-y" | "k-x") {
  return function Stack({ children, style, className, flex, onClick, testID, title }: StackProps) {
    const s = flex === undefined ? style : { flex: `${flex} 1 auto`, ...style };
    return (
      <div className={className ? `${kind} ${className}` : kind} style={s} onClick={onClick} data-testid={testID} title={title}>
        {children}
      </div>
    );
  };
}
export const YStack = stack("k-y");
export const XStack = stack("k-x");

interface TextProps {
  children?: ReactNode;
  size?: number;
  lineHeight?: number;
  weight?: string | number;
  color?: string;
  mono?: boolean;
  numberOfLines?: 1;
  style?: CSSProperties;
  testID?: string;
}

// A text on one line that is cut short carries its whole value as its
// tooltip (the element holds it whole for assistive technology).
export function Text({ children, size, lineHeight, weight, color, mono, numberOfLines, style, testID }: TextProps) {
  const s: CSSProperties = {
    fontSize: size === undefined ? undefined : `${size}px`,
    lineHeight: lineHeight === undefined ? undefined : `${lineHeight}px`,
    fontWeight: weight,
    color: color === undefined ? undefined : col(color),
    fontFamily: mono ? "var(--fMono)" : undefined,
    ...style,
  };
  return (
    <span
      className={numberOfLines === 1 ? "k-text one-line" : "k-text"}
      style={s}
      data-testid={testID}
      title={numberOfLines === 1 && typeof children === "string" ? children : undefined}
    >
      {children}
    </span>
  );
}

interface ButtonProps {
  children?: ReactNode;
  size?: "$2" | "$3" | "$4";
  theme?: "blue" | "red";
  variant?: "outlined" | "chromeless";
  icon?: ReactNode;
  iconAfter?: ReactNode;
  disabled?: boolean;
  onPress?: () => void;
  style?: CSSProperties;
  testID?: string;
  "aria-label"?: string;
}

// A disabled button ignores presses and says so to assistive technology;
// it is drawn exactly as an enabled one.
export function Button(props: ButtonProps) {
  const { children, size = "$3", theme, variant, icon, iconAfter, disabled, onPress, style, testID } = props;
  const cls = ["k-btn", `s${size.slice(1)}`, theme ? `t_${theme}` : "", variant ?? ""].filter(Boolean).join(" ");
  return (
    <button
      type="button"
      className={cls}
      style={style}
      aria-disabled={disabled ? true : undefined}
      aria-label={props["aria-label"]}
      data-testid={testID}
      onClick={() => {
        if (!disabled) onPress?.();
      }}
    >
      {icon}
      {children !== undefined && <span className="label">{children}</span>}
      {iconAfter}
    </button>
  );
}

interface PressableProps {
  children?: ReactNode;
  onPress: () => void;
  className?: string;
  style?: CSSProperties;
  testID?: string;
  // A header that opens and closes what follows it: whether it is open.
  expanded?: boolean;
  // A switch: its state.
  checked?: boolean;
  "aria-label"?: string;
  title?: string;
}

// A block of the screen that acts on a press (a card's header, a code to
// copy, a switch): a button laid out as a row, with no look of its own but
// the class's, reached by Tab and worked by Enter and Space.
export function Pressable({ children, onPress, className, style, testID, expanded, checked, title, ...rest }: PressableProps) {
  return (
    <button
      type="button"
      className={className ? `k-x k-press ${className}` : "k-x k-press"}
      style={style}
      role={checked === undefined ? undefined : "switch"}
      aria-checked={checked}
      aria-expanded={expanded}
      aria-label={rest["aria-label"]}
      title={title}
      data-testid={testID}
      onClick={onPress}
    >
      {children}
    </button>
  );
}

// Whether the element's content overflows it, kept up to date as the
// element or its first child changes size. Always false where the browser
// cannot watch sizes.
function useOverflows<E extends HTMLElement>(): [RefObject<E | null>, boolean] {
  const ref = useRef<E>(null);
  const [overflows, setOverflows] = useState(false);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const check = () => setOverflows(el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1);
    const observer = new ResizeObserver(check);
    observer.observe(el);
    if (el.firstElementChild) observer.observe(el.firstElementChild);
    check();
    return () => observer.disconnect();
  }, []);
  return [ref, overflows];
}

interface ScrollBoxProps {
  children?: ReactNode;
  // What the box holds, for assistive technology.
  label: string;
  className?: string;
  style?: CSSProperties;
  testID?: string;
}

// A box whose content may overflow it and then scrolls: while it does, the
// box takes keyboard focus, so that the arrow keys scroll it, and is a
// named region. Its content is one element.
export function ScrollBox({ children, label, className, style, testID }: ScrollBoxProps) {
  const [ref, overflows] = useOverflows<HTMLDivElement>();
  return (
    <div
      ref={ref}
      className={className ? `k-scroll ${className}` : "k-scroll"}
      style={style}
      data-testid={testID}
      tabIndex={overflows ? 0 : undefined}
      role={overflows ? "region" : undefined}
      aria-label={overflows ? label : undefined}
    >
      {children}
    </div>
  );
}

interface LiveProps {
  children?: ReactNode;
  // A failure, announced at once; otherwise politely, once the reader is
  // done with what it is saying.
  alert?: boolean;
  // Announced but never shown (what the screen shows in its own way).
  hidden?: boolean;
  style?: CSSProperties;
  testID?: string;
}

// A place for status messages: assistive technology announces what comes
// into it, once. It stays in the document while it is empty, so that the
// first message is announced too, and then takes no room.
export function Live({ children, alert, hidden, style, testID }: LiveProps) {
  return (
    <div role={alert ? "alert" : "status"} className={hidden ? "k-live k-unseen" : "k-live"} style={style} data-testid={testID}>
      {children}
    </div>
  );
}

export function Input(props: InputHTMLAttributes<HTMLInputElement>) {
  return <input {...props} className={props.className ? `k-input ${props.className}` : "k-input"} />;
}

// A circle outline at 20 % opacity with an arc of the same colour on top.
export function Spinner({ size = "small", color = "$color9" }: { size?: "small" | "large"; color?: string }) {
  const px = size === "large" ? 36 : 20;
  const stroke = size === "large" ? 3 : 2;
  const r = (px - stroke) / 2;
  const circumference = 2 * Math.PI * r;
  return (
    <svg className="k-spinner" role="progressbar" width={px} height={px} viewBox={`0 0 ${px} ${px}`} style={{ color: col(color) }}>
      <circle cx={px / 2} cy={px / 2} r={r} fill="none" stroke="currentColor" strokeOpacity={0.2} strokeWidth={stroke} />
      <circle
        cx={px / 2}
        cy={px / 2}
        r={r}
        fill="none"
        stroke="currentColor"
        strokeWidth={stroke}
        strokeLinecap="round"
        strokeDasharray={`${circumference / 4} ${circumference}`}
      />
    </svg>
  );
}

// The kit's provider and a theme scope: both set the theme's class on an
// element that takes no box of its own.
export function KitProvider({ defaultTheme, children }: { defaultTheme: "light" | "dark"; children: ReactNode }) {
  return <div className={`t_${defaultTheme}`} style={{ display: "contents" }}>{children}</div>;
}

export function Theme({ name, children }: { name: "light" | "dark"; children: ReactNode }) {
  return <div className={`t_${name}`} style={{ display: "contents" }}>{children}</div>;
}
