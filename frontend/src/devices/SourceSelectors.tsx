// The screen and audio source selectors of a capture effect's configuration panel, and the per-view
// state behind them: Core's screen and audio state of the scope with the display and device lists.
import { Button, NumberInput } from "@mantine/core";
import { Mic, Speaker } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useFrame } from "../frame/context";
import {
  DEFAULT_REGION_FIELDS, REGION_KINDS, audioKindKey, audioOptions, customRegion, displayAt, displayOptions,
  drawnRegionFields, nextRegionFields, readRegionField, regionValueText, selectAreaRequest, selectedAudioValue,
  selectedDisplayValue, sizeText, visibleSources, type AudioDevice, type AudioState, type DisplayInfo, type RegionFields,
  type RegionKind, type ScreenRegion, type ScreenState, type SourceNeeds,
} from "./sources";
import type { Scope } from "./types";
import { SelectWidget } from "./widgets";

export interface CaptureSources {
  needs: SourceNeeds;
  screen: { state: ScreenState; displays: DisplayInfo[] } | null;
  audio: { state: AudioState; devices: AudioDevice[] } | null;
  fields: RegionFields;
  setField(name: keyof RegionFields, text: string): void;
  /** Sends the fields when one is left; `typed` is what was typed into it, null when nothing was. */
  commitFields(name: keyof RegionFields, typed: string | null): void;
  chooseDisplay(index: number): void;
  chooseRegionKind(kind: RegionKind): void;
  selectArea(): void;
  chooseAudio(index: number): void;
}

// Loads once the view is ready and again whenever the scope or the need for screen or audio
// changes; a load or re-read that was overtaken is dropped.
export function useCaptureSources(target: Scope, needs: SourceNeeds, ready: boolean): CaptureSources {
  const { api, logger, desktop } = useFrame();
  const targetRef = useRef(target);
  targetRef.current = target;
  const scopeKey = [target.port, target.outputId ?? "", target.segmentId ?? ""].join(":");
  const [screen, setScreen] = useState<CaptureSources["screen"]>(null);
  const [audio, setAudio] = useState<CaptureSources["audio"]>(null);
  const screenLoad = useRef(0);
  const audioLoad = useRef(0);
  const [fields, setFieldsState] = useState<RegionFields>(DEFAULT_REGION_FIELDS);
  const fieldsRef = useRef(fields);
  const setFields = (next: RegionFields) => {
    fieldsRef.current = next;
    setFieldsState(next);
  };

  const loadScreen = ready && needs.screen;
  useEffect(() => {
    const load = ++screenLoad.current;
    setScreen(null);
    if (!loadScreen) return;
    const { port } = targetRef.current;
    Promise.all([api.getScopeScreenState(targetRef.current), api.getDisplays()]).then(
      ([state, displays]) => {
        if (load === screenLoad.current) setScreen({ state: state as ScreenState, displays: displays as DisplayInfo[] });
      },
      (e) => logger.error("scope.screenIndex.load_failed", { port }, e),
    );
    return () => void ++screenLoad.current;
  }, [api, logger, scopeKey, loadScreen]);

  const loadAudio = ready && needs.audio;
  useEffect(() => {
    const load = ++audioLoad.current;
    setAudio(null);
    if (!loadAudio) return;
    const { port } = targetRef.current;
    Promise.all([api.getScopeAudioDeviceIndex(targetRef.current), api.getAudioDevices()]).then(
      ([state, devices]) => {
        if (load === audioLoad.current) setAudio({ state: state as AudioState, devices: devices as AudioDevice[] });
      },
      (e) => logger.error("scope.audioDeviceIndex.load_failed", { port }, e),
    );
    return () => void ++audioLoad.current;
  }, [api, logger, scopeKey, loadAudio]);

  const regions = screen ? JSON.stringify([screen.state.selected_region, screen.state.effective_region]) : null;
  useEffect(() => {
    if (screen) setFields(nextRegionFields(fieldsRef.current, screen.state));
  }, [regions]);

  // After a change the state is read again, so that values inherited from a parent show.
  const rereadScreen = async () => {
    const load = screenLoad.current;
    const state = (await api.getScopeScreenState(targetRef.current)) as ScreenState;
    if (load === screenLoad.current) setScreen((s) => s && { ...s, state });
  };
  const rereadAudio = async () => {
    const load = audioLoad.current;
    const state = (await api.getScopeAudioDeviceIndex(targetRef.current)) as AudioState;
    if (load === audioLoad.current) setAudio((a) => a && { ...a, state });
  };
  const sendRegion = async (region: ScreenRegion) => {
    try {
      await api.setScopeScreenRegion({ ...targetRef.current, region });
      await rereadScreen();
    } catch (e) {
      logger.error("scope.screenRegion.set_failed", { kind: region.kind }, e);
    }
  };

  return {
    needs,
    screen,
    audio,
    fields,
    setField: (name, text) => setFields({ ...fieldsRef.current, [name]: readRegionField(text) }),
    commitFields: (name, typed) => {
      // What was typed wins over a state read again while the field had the focus.
      if (typed !== null) setFields({ ...fieldsRef.current, [name]: readRegionField(typed) });
      void sendRegion(customRegion(fieldsRef.current));
    },
    chooseDisplay: async (screenIndex) => {
      try {
        await api.setScopeScreenIndex({ ...targetRef.current, screenIndex });
        await rereadScreen();
      } catch (e) {
        logger.error("scope.screenIndex.set_failed", { screenIndex }, e);
      }
    },
    chooseRegionKind: (kind) => void sendRegion(kind === "custom" ? customRegion(fieldsRef.current) : { kind }),
    selectArea: async () => {
      // Only the desktop shell can draw on a monitor; in a browser the button does nothing.
      if (!desktop || !screen) return;
      const request = selectAreaRequest(screen.displays, screen.state.effective_index);
      let drawn: RegionFields | null;
      try {
        drawn = drawnRegionFields(await api.selectScreenRegion(request.displayIndex, request.displayWidth, request.displayHeight));
      } catch {
        // A failed selection changes nothing and is not reported.
        return;
      }
      if (!drawn) return;
      setFields(drawn);
      await sendRegion(customRegion(drawn));
    },
    chooseAudio: async (audioDeviceIndex) => {
      try {
        await api.setScopeAudioDeviceIndex({ ...targetRef.current, audioDeviceIndex });
        await rereadAudio();
      } catch (e) {
        logger.error("scope.audioDeviceIndex.set_failed", { audioDeviceIndex }, e);
      }
    },
  };
}

export function SourceSelectors({ sources }: { sources: CaptureSources }) {
  const { t } = useFrame();
  const { screen, audio } = sources;
  const visible = visibleSources(sources.needs, !!screen, !!audio);
  if (!visible.screen && !visible.audio) return null;
  return (
    <div className="source-selectors" data-testid="source-selectors">
      {visible.screen && screen && <ScreenSelectors sources={sources} screen={screen} />}
      {visible.audio && audio && (
        <SelectWidget
          testId="audio-source"
          label={t("device.audioSource")}
          valueText={t(audioKindKey(audio.devices, audio.state.effective_index))}
          options={audioOptions(audio.devices, t).map((o) => ({
            ...o,
            icon: o.kind === "Output" ? <Speaker size={16} data-icon="output" /> : <Mic size={16} data-icon="input" />,
          }))}
          value={selectedAudioValue(audio.devices, audio.state.effective_index)}
          disabled={audio.devices.length === 0}
          onChange={(v) => sources.chooseAudio(Number(v))}
        />
      )}
    </div>
  );
}

function ScreenSelectors({ sources, screen }: { sources: CaptureSources; screen: NonNullable<CaptureSources["screen"]> }) {
  const { t } = useFrame();
  const { state, displays } = screen;
  const display = displayAt(displays, state.effective_index);
  const region = state.effective_region;
  return (
    <>
      <SelectWidget
        testId="screen-source"
        label={t("device.screenSource")}
        valueText={display ? sizeText(display) : t("common.unknown")}
        options={displayOptions(displays)}
        value={selectedDisplayValue(displays, state.effective_index)}
        disabled={displays.length === 0}
        onChange={(v) => sources.chooseDisplay(Number(v))}
      />
      <SelectWidget
        testId="screen-region"
        label={t("device.screenRegion")}
        valueText={regionValueText(region)}
        options={REGION_KINDS.map((kind) => ({ value: kind, label: t(`device.screenRegion.${kind}`) }))}
        value={region.kind}
        onChange={(v) => sources.chooseRegionKind(v as RegionKind)}
      />
      {region.kind === "custom" && (
        <>
          <div className="region-area">
            <Button variant="light" size="xs" onClick={() => sources.selectArea()} data-testid="select-area">
              {t("device.screenRegion.selectArea")}
            </Button>
            {display && <span data-testid="select-area-size">{sizeText(display)}</span>}
          </div>
          <div className="region-fields">
            {(
              [
                ["x", "X", 0],
                ["y", "Y", 0],
                ["w", "W", 1],
                ["h", "H", 1],
              ] as const
            ).map(([name, label, min]) => (
              <RegionField
                key={name}
                label={label}
                min={min}
                value={sources.fields[name]}
                onType={(text) => sources.setField(name, text)}
                onLeave={(typed) => sources.commitFields(name, typed)}
              />
            ))}
          </div>
        </>
      )}
    </>
  );
}

// Shows what was typed (an emptied field stays empty) until the field is left, else the stored number.
function RegionField(props: {
  label: string;
  min: number;
  value: number;
  onType: (text: string) => void;
  onLeave: (typed: string | null) => void;
}) {
  const [typed, setTyped] = useState<string | null>(null);
  return (
    <NumberInput
      label={props.label}
      size="xs"
      min={props.min}
      allowNegative={false}
      allowDecimal={false}
      clampBehavior="none"
      value={typed ?? props.value}
      onChange={(v) => {
        setTyped(String(v));
        props.onType(String(v));
      }}
      onBlur={() => {
        setTyped(null);
        props.onLeave(typed);
      }}
      data-testid={`region-${props.label.toLowerCase()}`}
    />
  );
}
