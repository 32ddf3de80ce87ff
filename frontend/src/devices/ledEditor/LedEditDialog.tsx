// The modal editor of how a device's editable outputs lay out their LEDs, shown live on the LEDs
// while it is open and saved as one segment per changed output.
import { Badge, Button, Modal, SegmentedControl, Select, Slider, TextInput } from "@mantine/core";
import { notifications } from "@mantine/notifications";
import { useEffect, useMemo, useRef, useState } from "react";
import brand from "../../../../branding/brand.json";
import { useFrame } from "../../frame/context";
import { deviceDisplayName } from "../rules";
import type { DeviceRecord, OutputRecord } from "../types";
import { WidgetHeader } from "../widgets";
import {
  displayFor, displayLabel, editedOutputs, equalsCurrent, firstLayout, layoutTotal, ledsPerMeter, maxLeds, minLeds,
  monitorBox, previewColors, previewSessionId, readSideField, readStripField, saveProblem, seedSideCounts,
  segmentFor, sideBounds, type DisplayRecord, type LayoutMode, type SideCounts, type WorkingLayout,
} from "./layout";
import { PreviewQueue, type PreviewTarget } from "./previewQueue";

export interface LedEditScope {
  port: string;
  outputId: string;
  segmentId: string;
}
export interface LedEditDialogProps {
  opened: boolean;
  port: string;
  deviceName?: string;
  outputId?: string;
  onSaved: (scope: LedEditScope) => void;
  onCancelled: () => void;
}

const KEEPALIVE_MS = 1000;
const PER_METER = ledsPerMeter(brand);

interface Loaded {
  device: DeviceRecord;
  displays: DisplayRecord[];
  screens: Record<string, number>;
}

export function LedEditDialog(props: LedEditDialogProps) {
  const { t, api, logger } = useFrame();
  const { opened, port } = props;
  const [closing, setClosing] = useState(false);
  const visible = opened && !closing;
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  // The load of this opening has finished (or failed); until then the dialog shows that it fetches.
  const [done, setDone] = useState(false);
  const loading = visible && !done;
  const [layouts, setLayouts] = useState<Record<string, WorkingLayout>>({});
  const [saving, setSaving] = useState(false);
  const ending = useRef<"cancel" | "save">("cancel");
  const generation = useRef(0);

  useEffect(() => {
    if (opened) setClosing(false);
  }, [opened]);

  // Every opening loads afresh; a load still running when the dialog closes is dropped.
  useEffect(() => {
    const current = ++generation.current;
    if (!visible) return;
    ending.current = "cancel";
    setLoaded(null);
    setLayouts({});
    setDone(false);
    void (async () => {
      const [device, displays] = await Promise.all([
        api.getDevice(port).then(
          (d) => d as DeviceRecord,
          (e) => {
            logger.error("ledEdit.load_failed", { port }, e);
            return null;
          },
        ),
        api.getDisplays().then(
          (d) => (Array.isArray(d) ? (d as DisplayRecord[]) : []),
          () => [] as DisplayRecord[],
        ),
      ]);
      if (current !== generation.current) return;
      if (!device) {
        setDone(true);
        return;
      }
      const editable = (device.outputs ?? []).filter((o) => o.capabilities?.editable);
      const indexes = await Promise.all(
        editable.map((o) =>
          api.getScopeScreenState({ port, outputId: o.id }).then(
            (s) => Number((s as { effective_index?: unknown })?.effective_index ?? 0) || 0,
            () => 0,
          ),
        ),
      );
      if (current !== generation.current) return;
      setLoaded({ device, displays, screens: Object.fromEntries(editable.map((o, i) => [o.id, indexes[i]])) });
      setLayouts(Object.fromEntries(editable.map((o) => [o.id, firstLayout(o)])));
      setDone(true);
    })();
  }, [visible, port, api, logger]);

  const edited = useMemo(() => (loaded ? editedOutputs(loaded.device.outputs, props.outputId) : []), [loaded, props.outputId]);
  const editedKey = edited.map((o) => o.id).join("\n");

  // One preview session per edited output while the dialog shows them.
  const queue = useMemo(
    () =>
      new PreviewQueue(
        {
          begin: (p) => api.beginLedEditPreview({ ...p }),
          update: (p) => api.updateLedEditPreview({ ...p }),
          keepalive: (p) => api.keepaliveLedEditPreview({ ...p }),
          end: (p) => api.endLedEditPreview({ ...p }),
        },
        (e, kind) => logger.error("[LedEditDialog] simple preview RPC failed", { kind }, e),
      ),
    [api, logger],
  );
  useEffect(() => {
    if (!visible || !editedKey) return;
    for (const o of edited) {
      const target: PreviewTarget = { port, outputId: o.id, sessionId: previewSessionId() };
      queue.begin(target);
    }
    const timer = setInterval(() => queue.keepalive(), KEEPALIVE_MS);
    return () => {
      clearInterval(timer);
      queue.endAll();
      logger.debug("ledEdit.preview_queue", { port, longest: queue.longest });
    };
  }, [visible, editedKey, port, queue]);
  useEffect(() => {
    if (!visible) return;
    for (const o of edited) {
      const layout = layouts[o.id];
      if (layout) queue.update(o.id, previewColors(layout));
    }
  }, [visible, edited, layouts, queue]);

  const displays = loaded?.displays ?? [];
  const deviceName = props.deviceName ?? (loaded ? deviceDisplayName(loaded.device) : "");
  const setLayout = (id: string, change: (l: WorkingLayout) => WorkingLayout) =>
    setLayouts((all) => (all[id] ? { ...all, [id]: change(all[id]) } : all));
  const seed = (output: OutputRecord, mode: "three" | "four", display: DisplayRecord | null): SideCounts | null =>
    (output.capabilities?.max_total_leds ?? 0) > 0 ? seedSideCounts(mode, display, maxLeds(output), PER_METER) : null;

  const changeMode = (output: OutputRecord, mode: LayoutMode) =>
    setLayout(output.id, (l) => {
      if (l.mode === mode) return l;
      if (mode === "single") return { ...l, mode };
      const seeded = seed(output, mode, displayFor(displays, loaded?.screens[output.id]));
      return { ...l, mode, sides: seeded ?? l.sides };
    });
  const chooseMonitor = (output: OutputRecord, screenIndex: number) => {
    setLoaded((l) => (l ? { ...l, screens: { ...l.screens, [output.id]: screenIndex } } : l));
    setLayout(output.id, (l) => {
      if (l.mode === "single") return l;
      const seeded = seed(output, l.mode, displays.find((d) => d.index === screenIndex) ?? null);
      return seeded ? { ...l, sides: seeded } : l;
    });
    api.setScopeScreenIndex({ port, outputId: output.id, screenIndex }).catch((e) =>
      logger.error("ledEdit.setScreenIndex_failed", { port, outputId: output.id, screenIndex }, e),
    );
  };

  const changed = edited.some((o) => layouts[o.id] && !equalsCurrent(layouts[o.id], o));
  const canSave = !loading && !saving && changed;

  const failed = (message: string) =>
    notifications.show({ title: t("ledEdit.saveFailed"), message, color: "red", autoClose: 5000 });
  const save = async () => {
    if (!canSave || !loaded) return;
    const edits = edited.map((output) => ({ output, layout: layouts[output.id] }));
    const problem = saveProblem(edits);
    if (problem) {
      failed(t(problem.key, problem.values));
      return;
    }
    setSaving(true);
    try {
      const sent: Record<string, string> = {};
      for (const { output, layout } of edits) {
        if (equalsCurrent(layout, output)) continue;
        const segment = segmentFor(output, layout);
        if (!segment) {
          failed(t("ledSides.invalidCounts"));
          return;
        }
        await api.setOutputSegments({ port, outputId: output.id, segments: [segment] });
        sent[output.id] = segment.id;
      }
      const fresh = (await api.getDevice(port)) as DeviceRecord;
      const freshEditable = (fresh.outputs ?? []).filter((o) => o.capabilities?.editable);
      setLoaded((l) => (l ? { ...l, device: fresh } : l));
      setLayouts(Object.fromEntries(freshEditable.map((o) => [o.id, firstLayout(o)])));
      const outputId = props.outputId ?? edited[0].id;
      const segmentId = fresh.outputs?.find((o) => o.id === outputId)?.segments?.[0]?.id ?? sent[outputId];
      ending.current = "save";
      props.onSaved({ port, outputId, segmentId });
      notifications.show({ title: t("ledEdit.saveSuccess"), message: t("ledEdit.saveSuccessDesc"), color: "green", autoClose: 3000 });
      setClosing(true);
    } catch (e) {
      failed(e instanceof Error ? e.message : String(e));
    } finally {
      setSaving(false);
    }
  };

  const close = () => {
    if (saving) return;
    ending.current = "cancel";
    setClosing(true);
  };
  const exited = () => {
    setLoaded(null);
    setLayouts({});
    setDone(false);
    setTimeout(releaseModalLock, 0);
    if (ending.current === "cancel") props.onCancelled();
  };

  return (
    <Modal
      opened={visible}
      onClose={close}
      onExitTransitionEnd={exited}
      closeOnClickOutside={!saving}
      closeOnEscape={!saving}
      withCloseButton={!saving}
      size="xl"
      centered
      title={
        <div className="led-editor-title">
          <span>{t("ledEdit.title")}</span>
          {deviceName && <span className="led-editor-device">{deviceName}</span>}
        </div>
      }
    >
      <div className="led-editor" data-testid="led-editor" data-loading={loading}>
        {loading ? (
          <p data-testid="led-editor-loading">{t("ledEdit.fetching")}</p>
        ) : edited.length === 0 ? (
          <div data-testid="led-editor-empty">
            <h4>{t("ledEdit.noConfigurable")}</h4>
            <p>{t("ledEdit.noConfigurableDesc")}</p>
          </div>
        ) : (
          edited.map((output) =>
            layouts[output.id] ? (
              <OutputEditor
                key={output.id}
                output={output}
                layout={layouts[output.id]}
                displays={displays}
                screenIndex={loaded?.screens[output.id]}
                onMode={(mode) => changeMode(output, mode)}
                onMonitor={(index) => chooseMonitor(output, index)}
                onChange={(change) => setLayout(output.id, change)}
              />
            ) : null,
          )
        )}
        <div className="dialog-buttons">
          <Button variant="default" disabled={saving} onClick={close} data-testid="led-cancel">
            {t("common.cancel")}
          </Button>
          <Button disabled={!canSave} onClick={() => void save()} data-testid="led-save">
            {saving ? t("common.saving") : t("common.save")}
          </Button>
        </div>
      </div>
    </Modal>
  );
}

export default LedEditDialog;

// A scroll or pointer lock that a closing dialog left behind is released unless another dialog
// still shows.
function releaseModalLock() {
  if (typeof document === "undefined" || document.querySelector('[role="dialog"]')) return;
  const body = document.body;
  if (body.style.overflow === "hidden") body.style.removeProperty("overflow");
  if (body.style.pointerEvents === "none") body.style.removeProperty("pointer-events");
}

function OutputEditor(props: {
  output: OutputRecord;
  layout: WorkingLayout;
  displays: DisplayRecord[];
  screenIndex: number | undefined;
  onMode: (mode: LayoutMode) => void;
  onMonitor: (index: number) => void;
  onChange: (change: (l: WorkingLayout) => WorkingLayout) => void;
}) {
  const { t } = useFrame();
  const { output, layout } = props;
  const max = maxLeds(output);
  const min = minLeds(output);
  const total = layoutTotal(layout);
  const outside = total > max || total < Math.max(1, min);
  const ledsText = t("ledEdit.ledsLimit", { count: total, max });
  return (
    <section className="led-output" data-testid="led-output" data-output={output.id} data-mode={layout.mode}>
      <div className="led-output-header">
        <h4>{output.name}</h4>
        <Badge variant="light" style={{ textTransform: "none" }} data-testid="led-badge">
          {ledsText}
        </Badge>
      </div>
      <SegmentedControl
        data-testid="led-mode"
        value={layout.mode}
        onChange={(v) => props.onMode(v as LayoutMode)}
        data={[
          { value: "single", label: t("ledLayout.mode.strip") },
          { value: "three", label: t("ledLayout.mode.threeSides") },
          { value: "four", label: t("ledLayout.mode.fourSides") },
        ]}
      />
      {layout.mode === "single" ? (
        <CountControl
          testId="strip-count"
          label={t("ledLayout.mode.strip")}
          value={layout.singleCount}
          min={Math.min(min, Math.max(1, max))}
          max={Math.max(1, max)}
          read={(text) => readStripField(text, min, Math.max(1, max))}
          onChange={(v) => props.onChange((l) => ({ ...l, singleCount: v }))}
        />
      ) : (
        <SidesEditor {...props} mode={layout.mode} counts={layout.sides} max={max} />
      )}
      {layout.mode !== "single" && (
        <div className="led-footer" data-testid="led-footer">
          <span>{t(layout.mode === "three" ? "ledLayout.preview.order.three" : "ledLayout.preview.order.four")}</span>
          <span data-testid="led-total" data-outside={outside} style={outside ? { color: "var(--mantine-color-red-6)" } : undefined}>
            {ledsText}
          </span>
        </div>
      )}
    </section>
  );
}

function SidesEditor(props: {
  output: OutputRecord;
  mode: "three" | "four";
  counts: SideCounts;
  max: number;
  displays: DisplayRecord[];
  screenIndex: number | undefined;
  onMonitor: (index: number) => void;
  onChange: (change: (l: WorkingLayout) => WorkingLayout) => void;
}) {
  const { t } = useFrame();
  const { mode, counts, displays } = props;
  const bounds = sideBounds(mode, counts, props.max);
  const display = displayFor(displays, props.screenIndex);
  const box = monitorBox(display);
  const options = displays.map((d) => ({ value: String(d.index), ...displayLabel(d) }));
  const set = (key: keyof SideCounts) => (v: number) =>
    props.onChange((l) => ({ ...l, sides: { ...l.sides, [key]: v } }));
  return (
    <div className="led-sides">
      {displays.length > 0 && (
        <div className="led-monitor-select">
          <Select
            data-testid="monitor-select"
            label={t("ledSides.selectMonitor")}
            description={t("ledSides.selectMonitorDesc")}
            data={options.map((o) => ({ value: o.value, label: o.label }))}
            value={display ? String(display.index) : null}
            allowDeselect={false}
            onChange={(v) => v !== null && props.onMonitor(Number(v))}
            renderOption={({ option }) => (
              <div className="monitor-option">
                <span>{option.label}</span>
                <small>{options.find((o) => o.value === option.value)?.description}</small>
              </div>
            )}
          />
        </div>
      )}
      <div className="led-monitor-drawing" data-testid="monitor-drawing">
        <span className="led-side-badge" data-testid="side-top">
          {t("ledLayout.preview.side.top", { count: counts.horizontal })}
        </span>
        <div className="led-monitor-row">
          <span className="led-side-badge" data-testid="side-left">
            {t("ledLayout.preview.side.left", { count: counts.sides })}
          </span>
          <div className="led-monitor" style={{ width: box.width, height: box.height }}>
            {t("ledSides.monitor")}
          </div>
          <span className="led-side-badge" data-testid="side-right">
            {t("ledLayout.preview.side.right", { count: counts.sides })}
          </span>
        </div>
        {mode === "four" && (
          <span className="led-side-badge" data-testid="side-bottom">
            {t("ledLayout.preview.side.bottom", { count: counts.horizontal })}
          </span>
        )}
      </div>
      <CountControl
        testId="side-count"
        label={t("ledSides.vertical")}
        description={t("ledSides.verticalDesc")}
        value={counts.sides}
        min={1}
        max={bounds.sides}
        read={(text) => readSideField(text, bounds.sides)}
        onChange={set("sides")}
      />
      <CountControl
        testId="horizontal-count"
        label={t(mode === "three" ? "ledSides.top" : "ledSides.horizontal")}
        description={t(mode === "three" ? "ledSides.topDesc" : "ledSides.horizontalDesc")}
        value={counts.horizontal}
        min={1}
        max={bounds.horizontal}
        read={(text) => readSideField(text, bounds.horizontal)}
        onChange={set("horizontal")}
      />
    </div>
  );
}

// A slider with a number field beside it; the field's text is read when it is committed (Enter or
// leaving it), so that typing "290" does not pass through "2".
function CountControl(props: {
  testId: string;
  label: string;
  description?: string;
  value: number;
  min: number;
  max: number;
  read: (text: string) => number | null;
  onChange: (v: number) => void;
}) {
  const [text, setText] = useState(String(props.value));
  useEffect(() => setText(String(props.value)), [props.value]);
  const commit = () => {
    const v = props.read(text);
    if (v === null) setText(String(props.value));
    else {
      props.onChange(v);
      setText(String(v));
    }
  };
  return (
    <div className="widget led-count" data-testid={props.testId}>
      <WidgetHeader label={props.label} />
      {props.description && <p className="led-count-description">{props.description}</p>}
      <div className="led-count-row">
        <Slider
          className="led-count-slider"
          value={Math.min(Math.max(props.value, props.min), props.max)}
          min={props.min}
          max={props.max}
          step={1}
          label={null}
          thumbLabel={props.label}
          onChange={props.onChange}
        />
        <TextInput
          className="led-count-field"
          aria-label={props.label}
          inputMode="numeric"
          value={text}
          onChange={(e) => setText(e.currentTarget.value)}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              commit();
            }
          }}
        />
      </div>
    </div>
  );
}
