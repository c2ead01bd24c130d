// A compact table of rows over the headless table model's core rows.
import { flexRender, getCoreRowModel, useReactTable, type ColumnDef } from "@tanstack/react-table";
import { ScrollBox, Text } from "../kit/controls";

export interface ColumnMeta {
  width?: number;
  align?: "left" | "right" | "center";
}

export interface DataTableProps<T> {
  columns: ColumnDef<T, any>[]; // eslint-disable-line @typescript-eslint/no-explicit-any
  data: T[];
  getRowId: (row: T) => string;
  // What the table holds, for assistive technology.
  label: string;
  testID?: string;
}

// The narrowest a column without a width of its own is drawn; below the
// columns' widths and that, the table scrolls sideways.
const FLEXIBLE_MIN_PX = 96;

const border = "1px solid var(--borderColor)";

// The table's box takes keyboard focus when it scrolls, so that the arrow
// keys scroll it.
export function DataTable<T>({ columns, data, getRowId, label, testID }: DataTableProps<T>) {
  const table = useReactTable({ columns, data, getRowId, getCoreRowModel: getCoreRowModel() });
  const leaves = table.getAllLeafColumns();
  const meta = (c: { columnDef: { meta?: unknown } }) => (c.columnDef.meta ?? {}) as ColumnMeta;
  const fixedWidth = leaves.reduce((sum, c) => sum + (meta(c).width ?? 0), 0);
  const rows = table.getRowModel().rows;

  return (
    <ScrollBox label={label} testID={testID} style={{ border, borderRadius: 6, overflowX: "auto", overflowY: "hidden" }}>
      <table style={{ width: "100%", minWidth: fixedWidth + FLEXIBLE_MIN_PX, tableLayout: "fixed", borderCollapse: "collapse" }}>
        <colgroup>
          {leaves.map((c) => (
            <col key={c.id} style={meta(c).width !== undefined ? { width: meta(c).width } : undefined} />
          ))}
        </colgroup>
        <thead>
          {table.getHeaderGroups().map((g) => (
            <tr key={g.id} style={{ background: "var(--color3)", borderBottom: border }}>
              {g.headers.map((h) => (
                <th key={h.id} style={{ padding: "6px 8px", textAlign: meta(h.column).align ?? "left", fontWeight: "normal" }}>
                  <Text size={12} weight="600" color="$color9" style={{ textTransform: "uppercase" }}>
                    {h.isPlaceholder ? null : flexRender(h.column.columnDef.header, h.getContext())}
                  </Text>
                </th>
              ))}
            </tr>
          ))}
        </thead>
        <tbody>
          {rows.map((row, i) => (
            <tr key={row.id} style={i < rows.length - 1 ? { borderBottom: border } : undefined}>
              {row.getVisibleCells().map((cell) => {
                const m = meta(cell.column);
                const value = cell.getValue();
                return (
                  <td
                    key={cell.id}
                    title={m.width === undefined ? (value == null ? "" : String(value)) : undefined}
                    style={{ padding: 8, textAlign: m.align ?? "left", whiteSpace: "nowrap", overflow: "hidden", textOverflow: "ellipsis" }}
                  >
                    {cell.column.columnDef.cell
                      ? flexRender(cell.column.columnDef.cell, cell.getContext())
                      : value == null
                        ? ""
                        : String(value)}
                  </td>
                );
              })}
            </tr>
          ))}
        </tbody>
      </table>
    </ScrollBox>
  );
}
