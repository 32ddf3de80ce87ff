// The device screen: the home grid without a scope, else the detail of the selected scope (in a
// chunk of its own, loaded once the home grid is up).
import { Suspense } from "react";
import { lazyView } from "../lazyView";
import { HomeGrid } from "./HomeGrid";
import type { EffectRecord } from "./params";
import type { DeviceRecord, Scope } from "./types";

export const deviceDetail = lazyView(() => import("./DeviceDetail"));

export interface DevicesViewProps {
  devices: DeviceRecord[];
  /** False until Core's first device list arrived: the home page then says it is looking. */
  loaded?: boolean;
  effects: EffectRecord[];
  scope: Scope | null;
  onSelectDevice: (port: string) => void;
  onSelectScope: (scope: Scope) => void;
  onClearDevice: () => void;
  refreshDevice: (port: string) => Promise<void>;
}

export function DevicesView(props: DevicesViewProps) {
  const device = props.scope ? props.devices.find((d) => d.port === props.scope!.port) : undefined;
  if (!props.scope || !device) {
    return (
      <HomeGrid devices={props.devices} loaded={props.loaded ?? true} effects={props.effects} onSelect={props.onSelectDevice} />
    );
  }
  return (
    <Suspense fallback={null}>
      <deviceDetail.View
        device={device}
        scope={props.scope}
        effects={props.effects}
        onSelectScope={props.onSelectScope}
        onClearDevice={props.onClearDevice}
        refreshDevice={props.refreshDevice}
      />
    </Suspense>
  );
}
