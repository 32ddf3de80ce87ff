// The device screen: the home grid without a scope, else the detail of the selected scope (in a
// chunk of its own, loaded once the home grid is up).
import { useIsPresent } from "motion/react";
import { useRef } from "react";
import { useDevices, type DeviceStore } from "../frame/hooks";
import { lazyView } from "../lazyView";
import { HomeGrid } from "./HomeGrid";
import type { LedEditorRequest } from "./LedEditor";
import type { EffectRecord } from "./params";
import type { Scope } from "./types";

export const deviceDetail = lazyView(() => import("./DeviceDetail"));

export interface DevicesViewProps {
  /** The device list; until Core's first list arrived the home page says it is looking. */
  store: DeviceStore;
  effects: EffectRecord[];
  scope: Scope | null;
  onSelectDevice: (port: string) => void;
  onSelectScope: (scope: Scope) => void;
  onClearDevice: () => void;
  refreshDevice: (port: string) => Promise<void>;
  onEditLeds: (request: LedEditorRequest) => void;
}

export function DevicesView(props: DevicesViewProps) {
  // A page on its way out keeps showing the list it had, as it keeps the scope it was given.
  const present = useIsPresent();
  const live = { devices: useDevices(props.store, (s) => s.devices), loaded: useDevices(props.store, (s) => s.loaded) };
  const shown = useRef(live);
  if (present) shown.current = live;
  const { devices, loaded } = shown.current;
  const device = props.scope ? devices.find((d) => d.port === props.scope!.port) : undefined;
  if (!props.scope || !device) {
    return <HomeGrid devices={devices} loaded={loaded} effects={props.effects} onSelect={props.onSelectDevice} />;
  }
  return (
    <deviceDetail.View
      device={device}
      scope={props.scope}
      effects={props.effects}
      onSelectScope={props.onSelectScope}
      onClearDevice={props.onClearDevice}
      refreshDevice={props.refreshDevice}
      onEditLeds={props.onEditLeds}
    />
  );
}
