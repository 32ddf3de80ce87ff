// The LED layout editor of the device view, held by the frame outside the view's animated page.
// A save selects the scope the editor reports, and when that scope gained its first segment the
// view shows it on a new page: an editor opened on the page that gives way, even by a click the
// moment the dialog closed, must not go with it.
import { memo } from "react";
import { useDevices, type DeviceStore } from "../frame/hooks";
import { lazyView } from "../lazyView";
import { deviceDisplayName } from "./rules";
import type { Scope } from "./types";

export const ledEditDialog = lazyView(() => import("./ledEditor/LedEditDialog"));

export interface LedEditorRequest {
  port: string;
  outputId?: string;
  /** "auto": opened by the view for a device without a layout; cancelling it leaves the device. */
  reason: "manual" | "auto";
}

export interface LedEditorState extends LedEditorRequest {
  open: boolean;
}

export interface LedEditorProps {
  /** The latest request; kept while the dialog closes. */
  state: LedEditorState | null;
  store: DeviceStore;
  onClose: () => void;
  onSelectScope: (scope: Scope) => void;
  onClearDevice: () => void;
  refreshDevice: (port: string) => Promise<void>;
}

export const LedEditor = memo(function LedEditor({ state, store, onClose, onSelectScope, onClearDevice, refreshDevice }: LedEditorProps) {
  const port = state?.port;
  const deviceName = useDevices(store, (s) => {
    const device = s.devices.find((d) => d.port === port);
    return device ? deviceDisplayName(device) : undefined;
  });
  const loaded = ledEditDialog.useLoaded();
  if (!state || (!loaded && !state.open)) return null;
  const { outputId, reason } = state;
  return (
    <ledEditDialog.View
      opened={state.open}
      port={state.port}
      deviceName={deviceName}
      outputId={outputId}
      onSaved={(saved) => {
        onClose();
        // A view of the whole device stays on the whole device: its choices drive every output.
        void refreshDevice(state.port).then(() => onSelectScope(outputId === undefined ? { port: state.port } : saved));
      }}
      onCancelled={() => {
        onClose();
        if (reason === "auto") onClearDevice();
      }}
    />
  );
});
