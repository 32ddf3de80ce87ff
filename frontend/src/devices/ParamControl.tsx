// One control per effect parameter, chosen by its type.
import { ColorPicker, Popover, TextInput } from "@mantine/core";
import { Pipette, Plus, X } from "lucide-react";
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { localizedText } from "../localizedText";
import { useFrame } from "../frame/context";
import { useHeldValue } from "./held";
import {
  canAddColor, canRemoveColor, colorListLimits, paletteCells, readColor, saneParam, sameColor, sliderBounds,
  valueText, type ParamDescription, type ParamValue,
} from "./params";
import { SelectWidget, SliderWidget, SwitchWidget, WidgetHeader } from "./widgets";

export interface ParamControlProps {
  param: ParamDescription;
  value: unknown;
  disabled: boolean;
  onChange: (v: ParamValue) => void;
  // May return the request's promise: the control keeps its own value until it settles.
  onCommit: (v: ParamValue) => unknown;
}

// The picked colours of this page, newest first, shared by every colour panel.
const history = {
  list: [] as string[],
  listeners: new Set<() => void>(),
  add(color: string) {
    if (history.list.some((c) => sameColor(c, color))) return;
    history.list = [color, ...history.list].slice(0, 100);
    for (const l of history.listeners) l();
  },
  subscribe(l: () => void) {
    history.listeners.add(l);
    return () => history.listeners.delete(l);
  },
};

interface EyeDropperResult {
  sRGBHex: string;
}
const eyeDropper = (): (new () => { open(): Promise<EyeDropperResult> }) | null =>
  (globalThis as unknown as { EyeDropper?: new () => { open(): Promise<EyeDropperResult> } }).EyeDropper ?? null;

async function pickFromScreen(): Promise<string | null> {
  const E = eyeDropper();
  if (!E) return null;
  try {
    const r = await new E().open();
    const hex = readColor(r.sRGBHex);
    return /^#[0-9a-f]{6}$/i.test(hex) ? hex.toLowerCase() : null;
  } catch {
    return null;
  }
}

// Arrow keys move the focus between the cells of a swatch grid, which takes one tab stop: the
// cell to the left, right, above or below (the nearest by position, so the hexagonal rows work
// too); Home and End go to the first and last cell.
function moveInGrid(e: React.KeyboardEvent<HTMLElement>) {
  const cells = [...e.currentTarget.querySelectorAll<HTMLElement>("[data-swatch]:not(:disabled)")];
  const from = cells.indexOf(document.activeElement as HTMLElement);
  if (from < 0) return;
  let to: HTMLElement | undefined;
  if (e.key === "Home") to = cells[0];
  else if (e.key === "End") to = cells[cells.length - 1];
  else {
    const step = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] }[e.key];
    if (!step) return;
    const centre = (el: HTMLElement) => {
      const r = el.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2, h: r.height };
    };
    const here = centre(cells[from]);
    let best = Infinity;
    for (const cell of cells) {
      const c = centre(cell);
      const dx = c.x - here.x;
      const dy = c.y - here.y;
      const along = step[0] !== 0 ? dx * step[0] : dy * step[1];
      const across = step[0] !== 0 ? Math.abs(dy) : Math.abs(dx);
      // Left and right stay in the row; up and down take the next row's nearest cell.
      if (along <= 0.5 || (step[0] !== 0 && across > here.h / 2)) continue;
      const score = step[0] !== 0 ? along : along * 1000 + across;
      if (score < best) {
        best = score;
        to = cell;
      }
    }
  }
  e.preventDefault();
  to?.focus();
}

const CELLS = paletteCells();
const ROWS = [-4, -3, -2, -1, 0, 1, 2, 3, 4].map((r) => CELLS.filter((c) => c.row === r));

function ColorPanel({
  label,
  value,
  disabled,
  onPick,
}: {
  label: string;
  value: string;
  disabled: boolean;
  onPick: (c: string) => void;
}) {
  const list = useSyncExternalStore(history.subscribe, () => history.list);
  const current = readColor(value);
  const area = useRef<HTMLDivElement>(null);
  const [grid, setGrid] = useState({ cols: 4, rows: 4 });
  useEffect(() => {
    const el = area.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => {
      const { width, height } = el.getBoundingClientRect();
      setGrid({ cols: Math.max(1, Math.floor((width + 6) / 26)), rows: Math.max(1, Math.floor((height + 6) / 26)) });
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const pickNew = (c: string) => {
    history.add(c);
    onPick(c);
  };
  const places = grid.cols * grid.rows;
  // The one cell of each grid that Tab reaches: the current colour's, else the first.
  const paletteStop = CELLS.find((c) => sameColor(c.color, current))?.color ?? CELLS[0].color;
  const historyStop = list.slice(0, places).find((c) => sameColor(c, current)) ?? list[0];
  return (
    <div className="color-panel" data-disabled={disabled} style={disabled ? { opacity: 0.5, pointerEvents: "none" } : undefined}>
      <div className="palette" role="group" aria-label={label} onKeyDown={moveInGrid}>
        {ROWS.map((row, i) => (
          <div className="palette-row" key={i}>
            {row.map((cell) => (
              <button
                type="button"
                key={cell.color + cell.x}
                className="palette-cell"
                data-swatch
                data-color={cell.color}
                data-current={sameColor(cell.color, current)}
                aria-label={cell.color}
                aria-pressed={sameColor(cell.color, current)}
                tabIndex={cell.color === paletteStop ? 0 : -1}
                disabled={disabled}
                style={{ background: cell.color }}
                onClick={() => pickNew(cell.color)}
              />
            ))}
          </div>
        ))}
      </div>
      <div className="color-history">
        <div className="color-history-title">历史颜色</div>
        {eyeDropper() && (
          <button
            type="button"
            disabled={disabled}
            onClick={() => void pickFromScreen().then((c) => c && pickNew(c))}
          >
            <Pipette size={14} /> Pick color from screen
          </button>
        )}
        <div
          className="history-cells"
          ref={area}
          role="group"
          aria-label={`${label}: 历史颜色`}
          onKeyDown={moveInGrid}
          style={{ gridTemplateColumns: `repeat(${grid.cols}, 20px)` }}
        >
          {Array.from({ length: places }, (_, i) =>
            list[i] ? (
              <button
                type="button"
                key={i}
                className="history-cell"
                data-swatch
                data-current={sameColor(list[i], current)}
                aria-label={list[i]}
                aria-pressed={sameColor(list[i], current)}
                tabIndex={list[i] === historyStop ? 0 : -1}
                disabled={disabled}
                style={{ background: list[i] }}
                onClick={() => onPick(list[i])}
              />
            ) : (
              <span key={i} className="history-cell empty" />
            ),
          )}
        </div>
      </div>
    </div>
  );
}

function ColorSwatchPicker({
  color,
  index,
  disabled,
  removable,
  onDrag,
  onRelease,
  onRemove,
}: {
  color: string;
  index: number;
  disabled: boolean;
  removable: boolean;
  onDrag: (c: string) => void;
  onRelease: (c: string) => void;
  onRemove: () => void;
}) {
  const shown = readColor(color);
  const [hex, setHex] = useState(shown);
  useEffect(() => setHex(shown), [shown]);
  const upper = (c: string) => c.toUpperCase();
  return (
    <div className="swatch-wrap">
      <Popover disabled={disabled} position="bottom" withinPortal>
        <Popover.Target>
          <button
            type="button"
            className="swatch"
            aria-label={`Edit color ${index + 1}`}
            disabled={disabled}
            style={{ background: shown }}
          />
        </Popover.Target>
        <Popover.Dropdown>
          <ColorPicker
            format="hex"
            value={/^#[0-9a-f]{6}$/i.test(shown) ? shown : "#ffffff"}
            onChange={(c) => onDrag(upper(c))}
            onChangeEnd={(c) => onRelease(upper(c))}
          />
          <div className="picker-row">
            <button
              type="button"
              aria-label="Pick color from screen"
              disabled={!eyeDropper()}
              onClick={() => void pickFromScreen().then((c) => c && onRelease(upper(c)))}
            >
              <Pipette size={14} />
            </button>
            <TextInput
              size="xs"
              aria-label="Hex"
              value={hex}
              onChange={(e) => setHex(e.currentTarget.value)}
              onKeyDown={(e) => {
                if (e.key !== "Enter") return;
                const c = readColor(hex);
                if (/^#[0-9a-f]{6}$/i.test(c)) onRelease(upper(c));
              }}
            />
          </div>
        </Popover.Dropdown>
      </Popover>
      {removable && (
        <button type="button" className="swatch-remove" aria-label={`Remove color ${index + 1}`} onClick={onRemove}>
          <X size={10} />
        </button>
      )}
    </div>
  );
}

function ColorList({
  param,
  value,
  disabled,
  onChange,
  onCommit,
}: {
  param: { fixedCount?: number; minCount?: number; maxCount?: number };
  value: string[];
  disabled: boolean;
  onChange: (v: string[]) => void;
  onCommit: (v: string[]) => void;
}) {
  const limits = colorListLimits(param);
  const enabled = !disabled;
  const replaced = (i: number, c: string) => value.map((x, j) => (j === i ? c : x));
  return (
    <div className="color-list" data-testid="color-list">
      {value.map((c, i) => (
        <ColorSwatchPicker
          key={i}
          color={c}
          index={i}
          disabled={disabled}
          removable={canRemoveColor(limits, value.length, enabled)}
          onDrag={(n) => onChange(replaced(i, n))}
          onRelease={(n) => onCommit(replaced(i, n))}
          onRemove={() => onCommit(value.filter((_, j) => j !== i))}
        />
      ))}
      {canAddColor(limits, value.length, enabled) && (
        <button
          type="button"
          className="swatch-add"
          aria-label="Add color"
          onClick={() => onCommit([...value, value.length ? value[value.length - 1] : "#ffffff"])}
        >
          <Plus size={14} />
        </button>
      )}
    </div>
  );
}

export function ParamControl({ param: given, value, disabled, onChange, onCommit }: ParamControlProps) {
  const { locale } = useFrame();
  const param = saneParam(given);
  const held = useHeldValue<unknown>(value);
  const local = held.value;
  const label = localizedText(param.label, locale);
  const stop = (e: React.SyntheticEvent) => e.stopPropagation();
  const wrap = (node: React.ReactNode) => (
    <div className="param-control" data-param={param.key} data-type={param.type} onClick={stop}>
      {node}
    </div>
  );
  const change = (v: ParamValue) => {
    held.change(v);
    onChange(v);
  };
  const commit = (v: ParamValue) => void held.commit(v, () => onCommit(v));

  switch (param.type) {
    case "slider":
    case "range-slider": {
      const { min, max, step } = sliderBounds(param as { min?: unknown; max?: unknown; step?: unknown });
      const range = param.type === "range-slider";
      const fallback = param.default as number | [number, number];
      const v = range
        ? Array.isArray(local) && local.length === 2 && local.every((x) => typeof x === "number")
          ? (local as [number, number])
          : fallback
        : typeof local === "number"
          ? local
          : fallback;
      return wrap(
        <SliderWidget
          label={label}
          valueText={valueText(param, v)}
          value={v}
          min={min}
          max={max}
          step={step}
          disabled={disabled}
          onChange={(n) => change(n as ParamValue)}
          onCommit={(n) => commit(n as ParamValue)}
        />,
      );
    }
    case "select": {
      const options = (param as { options?: { label: unknown; value: number }[] }).options ?? [];
      if (options.length === 0) {
        return wrap(
          <div className="widget">
            <WidgetHeader label={label} />
            <div className="no-options">No options available.</div>
          </div>,
        );
      }
      const match = options.find((o) => String(o.value) === String(local));
      return wrap(
        <SelectWidget
          label={label}
          valueText={valueText(param, local)}
          options={options.map((o) => ({ value: String(o.value), label: localizedText(o.label as never, locale) }))}
          value={match ? String(match.value) : null}
          disabled={disabled}
          onChange={(s) => commit(typeof local === "number" ? Number(s) : s)}
        />,
      );
    }
    case "toggle":
      return wrap(
        <SwitchWidget label={label} checked={local === true} disabled={disabled} onChange={(b) => commit(b)} />,
      );
    case "color":
      return wrap(
        <div className="widget">
          <WidgetHeader label={label} />
          <ColorPanel
            label={label}
            value={typeof local === "string" ? local : ""}
            disabled={disabled}
            onPick={(c) => {
              change(c);
              commit(c);
            }}
          />
        </div>,
      );
    case "multi-color": {
      const list = Array.isArray(local) ? (local.filter((x) => typeof x === "string") as string[]) : [];
      return wrap(
        <div className="widget">
          <WidgetHeader label={label} />
          <ColorList
            param={param as { fixedCount?: number; minCount?: number; maxCount?: number }}
            value={list}
            disabled={disabled}
            onChange={change}
            onCommit={commit}
          />
        </div>,
      );
    }
    default:
      console.warn(`Unknown parameter type: ${param.type}`);
      return null;
  }
}
