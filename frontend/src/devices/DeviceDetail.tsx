// The detail of one scope of a device: brightness, modes and the chosen mode's parameters, the
// device's name, power, layout flips and outputs, and its dialogs.
import { Button, Slider, Tooltip } from "@mantine/core";
import { notifications } from "@mantine/notifications";
import { ArrowLeft, FlipHorizontal2, FlipVertical2, Pencil, Power, Star } from "lucide-react";
import { m } from "motion/react";
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { useFrame } from "../frame/context";
import { localizedText } from "../localizedText";
import { orderByFavorites, useEffectFavorites } from "./favorites";
import { DeviceArtwork, DynamicIcon } from "./icons";
import type { LedEditorRequest } from "./LedEditor";
import { ParamControl } from "./ParamControl";
import { mergeEffectiveParams, paramSections, paramValue, valueKey, type EffectRecord, type ParamValue } from "./params";
import { createParamChanges } from "./paramChanges";
import { RenameDialog } from "./RenameDialog";
import { deviceDisplayName } from "./rules";
import { useHeldValue } from "./held";
import { createCoalescedSender } from "./sender";
import { SourceSelectors, useCaptureSources, type CaptureSources } from "./SourceSelectors";
import { sourceNeeds } from "./sources";
import type { DeviceRecord, Scope } from "./types";
import { flipAvailability, inheritedFrom, outputRows, scopeView, serialLine } from "./view";
import { WidgetHeader } from "./widgets";

const PANEL_DELAY_MS = 380;
const SWITCH_HOLD_MS = 400;

export interface DeviceDetailProps {
  device: DeviceRecord;
  scope: Scope;
  effects: EffectRecord[];
  onSelectScope: (scope: Scope) => void;
  onClearDevice: () => void;
  refreshDevice: (port: string) => Promise<void>;
  /** Opens the LED editor, which lives outside this view's page (see LedEditor). */
  onEditLeds: (request: LedEditorRequest) => void;
}

// Drawn again only when its own device, scope or the effect list changed.
const DeviceDetail = memo(function DeviceDetail({
  device,
  scope,
  effects,
  onClearDevice,
  onSelectScope,
  refreshDevice,
  onEditLeds,
}: DeviceDetailProps) {
  const { t, api, logger, locale } = useFrame();
  const view = scopeView(device, scope);
  const active = view.activeEffectId;
  const target = { port: scope.port, outputId: scope.outputId, segmentId: scope.segmentId };
  const targetRef = useRef(target);
  targetRef.current = target;

  const [selected, setSelected] = useState<string | null>(active);
  const [switching, setSwitching] = useState<string | null>(null);
  const [focused, setFocused] = useState<string | null>(null);
  const [shown, setShown] = useState<string | null>(active);
  const [ready, setReady] = useState(false);
  const [resetting, setResetting] = useState(false);
  const [renameOpen, setRenameOpen] = useState(false);
  const [values, setValues] = useState<Map<string, ParamValue>>(() =>
    mergeEffectiveParams(new Map(), view.mode?.effective_effect_id, view.mode?.effective_params),
  );
  const { favorites, toggle } = useEffectFavorites();

  // A device with editable outputs and no layout yet asks for one as soon as it is shown.
  useEffect(() => {
    const outputs = device.outputs ?? [];
    if (outputs.some((o) => o.capabilities?.editable) && outputs.every((o) => (o.segments ?? []).length === 0)) {
      onEditLeds({ port: device.port, outputId: scope.outputId, reason: "auto" });
    }
    // Once per view.
  }, []);
  useEffect(() => setSelected(active), [active]);
  useEffect(() => {
    if (!switching) setShown(focused ?? active);
  }, [switching, focused, active]);
  useEffect(() => {
    const timer = setTimeout(() => setReady(true), PANEL_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);
  const paramsText = JSON.stringify(view.mode?.effective_params ?? null);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const params = view.mode?.effective_params;
    if (!view.mode?.effective_effect_id || !params || Object.keys(params).length === 0) return;
    setValues((v) => mergeEffectiveParams(v, view.mode?.effective_effect_id, params));
  }, [view.mode?.effective_effect_id, paramsText]);
  const selectedEffect = effects.find((e) => e.id === selected);
  useEffect(() => {
    const params = selectedEffect?.params ?? [];
    if (!selected || params.length === 0) return;
    setValues((v) => {
      let next: Map<string, ParamValue> | null = null;
      for (const p of params) {
        const k = valueKey(selected, p.key);
        if (!v.has(k) && p.default !== undefined) (next ??= new Map(v)).set(k, p.default as ParamValue);
      }
      return next ?? v;
    });
  }, [selected, selectedEffect]);

  const brightnessSender = useMemo(
    () =>
      createCoalescedSender<number>((brightness) => api.setScopeBrightness({ ...targetRef.current, brightness }), {
        onError: (e) => logger.error("scope.brightness.live_failed", {}, e),
      }),
    [api, logger],
  );
  const paramChanges = useMemo(
    () =>
      createParamChanges({
        api,
        target: () => targetRef.current,
        refresh: () => refreshDevice(targetRef.current.port),
        // The panel then follows the effect in force, not a card clicked in the stale view.
        onRefused: () => setFocused(null),
        logger,
      }),
    [api, logger, refreshDevice],
  );
  useEffect(
    () => () => {
      brightnessSender.cancel();
      paramChanges.cancel();
    },
    [brightnessSender, paramChanges, active],
  );

  const brightness = useHeldValue(view.brightness);

  const refresh = () => refreshDevice(scope.port);
  const selectEffect = async (id: string) => {
    setFocused(id);
    if (id === active || switching) return;
    const started = Date.now();
    setSwitching(id);
    try {
      await api.setScopeEffect({ ...target, effectId: id });
      await refresh();
      const rest = SWITCH_HOLD_MS - (Date.now() - started);
      if (rest > 0) await new Promise((r) => setTimeout(r, rest));
    } catch (e) {
      logger.error("scope.effect.set_failed", { effectId: id }, e);
    } finally {
      setSwitching(null);
    }
  };
  const commitParam = async (effectId: string, key: string, value: ParamValue) => {
    setValues((v) => new Map(v).set(valueKey(effectId, key), value));
    await paramChanges.commit({ effectId, key, value });
  };
  const resetParams = async () => {
    if (resetting) return;
    setResetting(true);
    try {
      await api.resetScopeEffectParams(target);
      await refresh();
    } catch (e) {
      logger.error("scope.effectParams.reset_failed", {}, e);
      notifications.show({
        title: t("device.resetModeParamsFailed"),
        message: t("device.resetModeParamsFailedDesc"),
        color: "red",
      });
    } finally {
      setResetting(false);
    }
  };
  const togglePower = async () => {
    try {
      await api.setScopePower({ ...target, off: !view.off });
      await refresh();
    } catch (e) {
      logger.error("scope.power.toggle_failed", {}, e);
    }
  };
  const flip = async (axis: "horizontal" | "vertical") => {
    try {
      await api.flipScopeLayout({ ...target, axis });
      await refresh();
    } catch (e) {
      logger.error("scope.layout.flip_failed", { axis }, e);
      notifications.show({ title: t("sidebar.layoutFlipFailed"), message: t("sidebar.layoutFlipFailedDesc"), color: "red" });
    }
  };
  const commitBrightness = async (value: number) => {
    brightnessSender.cancel();
    try {
      await api.setScopeBrightness({ ...target, brightness: value });
      await refresh();
    } catch (e) {
      logger.error("scope.brightness.set_failed", {}, e);
    }
  };

  const name = deviceDisplayName(device);
  const activeEffect = effects.find((e) => e.id === active);
  const outputs = outputRows(device);
  const serial = serialLine(device, locale);
  const flips = flipAvailability(device, scope);
  const editable = (device.outputs ?? []).some((o) => o.capabilities?.editable);
  const ordered = orderByFavorites(effects, favorites);
  const panelEffect = ready ? effects.find((e) => e.id === shown) : undefined;
  const panelActive = !!panelEffect && panelEffect.id === selected && !view.inheriting && !view.off;
  const sources = useCaptureSources(target, sourceNeeds(panelEffect), ready);

  return (
    <div className="device-detail" data-testid="device-detail" data-scope={[scope.port, scope.outputId ?? "", scope.segmentId ?? ""].join(":")}>
      <section className="detail-left scroll-panel" data-testid="detail-left">
        <div className="widget slider-widget" data-testid="brightness">
          <WidgetHeader label={t("device.brightness")} value={`${Math.round(brightness.value)}%`} valueTestId="brightness-value" />
          <Slider
            min={0}
            max={100}
            step={1}
            label={null}
            value={brightness.value}
            disabled={view.following}
            thumbLabel={t("device.brightness")}
            onChange={(v) => {
              brightness.change(v);
              brightnessSender.schedule(v);
            }}
            onChangeEnd={(v) => void brightness.commit(v, commitBrightness)}
          />
        </div>
        {view.inheriting && (
          <div className="inherit-note">
            <div className="inherit-badge" data-testid="inheriting">
              {t("device.inheritingMode")}
            </div>
            <p className="inherit-hint" data-testid="inheriting-hint">
              {t("device.inheritingHint", {
                effect: activeEffect ? localizedText(activeEffect.name, locale) : t("home.unknownEffect"),
                parent: inheritedFrom(device, view.mode, name),
              })}
            </p>
          </div>
        )}
        <h3>{t("device.modes")}</h3>
        <div className="mode-cards" data-testid="mode-cards">
          {ordered.map((e) => {
            const label = localizedText(e.name, locale);
            const isActive = e.id === selected && !view.inheriting && !view.off;
            // The parent's effect that this scope follows: marked, not active.
            const inherited = view.inheriting && !view.off && e.id === active;
            const dimmed = !!switching && switching !== e.id;
            const fav = favorites.includes(e.id);
            return (
              <div
                key={e.id}
                role="button"
                tabIndex={dimmed ? -1 : 0}
                aria-disabled={dimmed || undefined}
                aria-pressed={isActive}
                className="mode-card"
                data-effect={e.id}
                data-active={isActive}
                data-inherited={inherited}
                data-dimmed={dimmed}
                style={dimmed ? { opacity: 0.5, pointerEvents: "none" } : undefined}
                onClick={() => !dimmed && void selectEffect(e.id)}
                onKeyDown={(ev) => {
                  if (ev.target !== ev.currentTarget || dimmed) return;
                  if (ev.key === "Enter" || ev.key === " ") {
                    ev.preventDefault();
                    void selectEffect(e.id);
                  }
                }}
              >
                <button
                  type="button"
                  className="favorite-star"
                  data-favorite={fav}
                  aria-label={t(fav ? "device.effectFavoriteRemove" : "device.effectFavoriteAdd", { name: label })}
                  onClick={(ev) => {
                    ev.stopPropagation();
                    toggle(e.id);
                  }}
                  onKeyDown={(ev) => ev.stopPropagation()}
                >
                  <Star size={14} fill={fav ? "currentColor" : "none"} />
                </button>
                <DynamicIcon name={e.icon} />
                <span className="mode-name">{label}</span>
              </div>
            );
          })}
        </div>
        {panelEffect && (
          <ConfigPanel
            effect={panelEffect}
            active={panelActive}
            switching={!!switching}
            values={values}
            resetting={resetting}
            sources={sources}
            onReset={() => void resetParams()}
            onChange={(key, value) => paramChanges.change({ effectId: panelEffect.id, key, value })}
            onCommit={(key, value) => commitParam(panelEffect.id, key, value)}
          />
        )}
      </section>
      <aside className="detail-right scroll-panel" data-testid="detail-right">
        <Button variant="subtle" leftSection={<ArrowLeft size={16} />} onClick={onClearDevice} data-testid="back-home">
          {t("nav.home")}
        </Button>
        <m.div layoutId={`artwork-${device.port}`} layoutDependency={device.port} className="detail-artwork">
          <DeviceArtwork imageUrl={device.image_url} deviceType={device.device_type} name={name} size={160} />
        </m.div>
        <div className="detail-name">
          <h2 data-testid="device-name">{name}</h2>
          <Tooltip label={t("sidebar.renameDevice")} openDelay={300}>
            <button
              type="button"
              className="rename-button"
              aria-label={t("sidebar.renameDevice")}
              onClick={() => setRenameOpen(true)}
              data-testid="rename"
            >
              <Pencil size={14} />
            </button>
          </Tooltip>
        </div>
        {serial && (
          <div className="serial-line" data-testid="serial-line">
            {serial}
          </div>
        )}
        <div className="detail-actions">
          <Button
            color={view.off ? "yellow" : undefined}
            variant={view.off ? "filled" : "light"}
            leftSection={<Power size={16} />}
            onClick={() => void togglePower()}
            data-testid="power"
          >
            {t(view.off ? "sidebar.turnOn" : "sidebar.turnOff")}
          </Button>
          {editable && (
            <Button variant="light" onClick={() => onEditLeds({ port: device.port, outputId: scope.outputId, reason: "manual" })} data-testid="edit-leds">
              {t("sidebar.editLeds")}
            </Button>
          )}
          {flips.vertical && (
            <Button variant="light" leftSection={<FlipVertical2 size={16} />} onClick={() => void flip("vertical")} data-testid="flip-vertical">
              {t("sidebar.flipVertical")}
            </Button>
          )}
          {flips.horizontal && (
            <Button variant="light" leftSection={<FlipHorizontal2 size={16} />} onClick={() => void flip("horizontal")} data-testid="flip-horizontal">
              {t("sidebar.flipHorizontal")}
            </Button>
          )}
        </div>
        {outputs.length > 1 && (
          <div className="output-list" role="group" aria-label={t("device.outputs")} data-testid="output-list">
            <h3>{t("device.outputs")}</h3>
            {[{ id: undefined as string | undefined, label: t("device.wholeDevice"), detail: null as string | null, own: false }]
              .concat(
                outputs.map((o) => ({
                  id: o.id as string | undefined,
                  label: o.label,
                  own: o.ownEffectId !== null,
                  detail:
                    o.ownEffectId !== null
                      ? localizedText(effects.find((e) => e.id === o.ownEffectId)?.name ?? o.ownEffectId, locale)
                      : o.effectiveEffectId !== null
                        ? t("device.followsDevice")
                        : t("device.noMode"),
                })),
              )
              .map((row) => (
                <button
                  type="button"
                  key={row.id ?? ""}
                  className="output-row"
                  data-output={row.id ?? ""}
                  data-own={row.own}
                  aria-pressed={scope.outputId === row.id}
                  onClick={() => onSelectScope(row.id === undefined ? { port: scope.port } : { port: scope.port, outputId: row.id })}
                >
                  <span className="output-name">{row.label}</span>
                  {row.detail && <span className="output-effect">{row.detail}</span>}
                </button>
              ))}
          </div>
        )}
      </aside>
      <RenameDialog device={device} opened={renameOpen} onClose={() => setRenameOpen(false)} />
    </div>
  );
});
export default DeviceDetail;

function ConfigPanel({
  effect,
  active,
  switching,
  values,
  resetting,
  sources,
  onReset,
  onChange,
  onCommit,
}: {
  effect: EffectRecord;
  active: boolean;
  switching: boolean;
  values: Map<string, ParamValue>;
  resetting: boolean;
  sources: CaptureSources;
  onReset: () => void;
  onChange: (key: string, v: ParamValue) => void;
  onCommit: (key: string, v: ParamValue) => Promise<void>;
}) {
  const { t, locale } = useFrame();
  const params = effect.params ?? [];
  const sections = active ? paramSections(params, values, effect.id) : [];
  return (
    <m.div
      className="config-panel"
      data-testid="config-panel"
      data-effect={effect.id}
      data-active={active}
      initial={{ opacity: 0, y: 8 }}
      animate={{ opacity: 1, y: 0 }}
      transition={{ duration: 0.25 }}
    >
      <div className="config-header">
        <DynamicIcon name={effect.icon} size={24} />
        <div>
          <h3>{localizedText(effect.name, locale)}</h3>
          {effect.description && <p>{localizedText(effect.description, locale)}</p>}
        </div>
      </div>
      {active && (
        <>
          <SourceSelectors sources={sources} />
          {sections.map((section, i) => (
            <div className="param-section" key={i} data-testid="param-section">
              {section.map(({ param, disabled }) => (
                <ParamControl
                  key={param.key}
                  param={param}
                  value={paramValue(values, effect.id, param)}
                  disabled={disabled || switching}
                  onChange={(v) => onChange(param.key, v)}
                  onCommit={(v) => onCommit(param.key, v)}
                />
              ))}
            </div>
          ))}
          {sections.length > 0 && (
            <Button variant="light" loading={resetting} onClick={onReset} data-testid="reset-params">
              {t("device.resetModeParams")}
            </Button>
          )}
        </>
      )}
    </m.div>
  );
}
