import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render } from "@testing-library/react";
import type { ColumnDef } from "@tanstack/react-table";
import { DataTable } from "./DataTable";
import { ToggleSwitch } from "./ToggleSwitch";

afterEach(cleanup);

interface Row {
  id: string;
  name: string;
  calls: number;
}

// One flexible column beside fixed ones of 64, 72, 64, 64 and 72 px.
const columns: ColumnDef<Row, unknown>[] = [
  { accessorKey: "name", header: "Server" },
  { accessorKey: "calls", header: "Calls", meta: { width: 64, align: "right" } },
  ...[72, 64, 64, 72].map((width, i) => ({ id: `c${i}`, accessorFn: (r: Row) => r.calls * i, header: `C${i}`, meta: { width } })),
];
const rows: Row[] = [
  { id: "a", name: "a very long server name that will not fit", calls: 3 },
  { id: "b", name: "short", calls: 0 },
];

describe("DataTable", () => {
  it("takes its minimum width from the fixed columns and gives tooltips to the flexible one only", () => {
    const { container } = render(<DataTable columns={columns} data={rows} getRowId={(r) => r.id} label="Rows" testID="invocations-table" />);
    const outer = container.firstElementChild as HTMLElement;
    expect(outer.getAttribute("data-testid")).toBe("invocations-table");
    expect((outer.querySelector("table") as HTMLElement).style.minWidth).toBe("432px");
    const body = [...outer.querySelectorAll("tbody tr")] as HTMLElement[];
    expect(body.map((r) => r.querySelector("td")!.getAttribute("title"))).toEqual([rows[0].name, "short"]);
    expect(body[0].querySelectorAll("td")[1].hasAttribute("title")).toBe(false);
    expect(body[0].querySelectorAll("td")[1].style.textAlign).toBe("right");
    expect(body[0].style.borderBottom).not.toBe("");
    expect(body[1].style.borderBottom).toBe("");
    expect([...outer.querySelectorAll("th")].map((h) => h.textContent)).toEqual(["Server", "Calls", "C0", "C1", "C2", "C3"]);
  });

  it("with no rows draws the header alone, and without testID carries no test id", () => {
    const { container } = render(<DataTable columns={columns} data={[]} getRowId={(r) => r.id} label="Rows" />);
    const outer = container.firstElementChild as HTMLElement;
    expect(outer.hasAttribute("data-testid")).toBe(false);
    expect(outer.querySelectorAll("thead tr")).toHaveLength(1);
    expect(outer.querySelectorAll("tbody tr")).toHaveLength(0);
  });
});

describe("ToggleSwitch", () => {
  it.each([
    [true, false, "16px"],
    [false, true, "0px"],
  ])("value %s: a press asks for %s and the look waits for the caller", (value, asked, knob) => {
    const onChange = vi.fn();
    const { getByRole } = render(<ToggleSwitch value={value} onChange={onChange} label="Notifications" />);
    const track = getByRole("switch", { name: "Notifications" });
    expect(track.getAttribute("aria-checked")).toBe(String(value));
    fireEvent.click(track);
    expect(onChange).toHaveBeenCalledWith(asked);
    expect((track.firstElementChild as HTMLElement).style.marginLeft).toBe(knob);
    expect(track.classList.contains("on")).toBe(value);
  });
});
