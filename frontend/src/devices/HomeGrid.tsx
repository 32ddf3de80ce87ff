import { Loader } from "@mantine/core";
import { Monitor } from "lucide-react";
import { m } from "motion/react";
import { memo } from "react";
import { useFrame } from "../frame/context";
import { localizedText } from "../localizedText";
import { DeviceArtwork } from "./icons";
import type { EffectRecord } from "./params";
import { deviceDisplayName } from "./rules";
import type { DeviceRecord } from "./types";
import { cardEffectId, deviceTypeKey } from "./view";

export function HomeGrid({
  devices,
  loaded,
  effects,
  onSelect,
}: {
  devices: DeviceRecord[];
  loaded: boolean;
  effects: EffectRecord[];
  onSelect: (port: string) => void;
}) {
  const { t } = useFrame();
  // Until Core's first answer the list is unknown, not empty.
  if (devices.length === 0 && !loaded) {
    return (
      <div className="empty-state" data-testid="devices-loading" role="status">
        <Loader size={32} />
        <h2>{t("home.loadingDevices")}</h2>
      </div>
    );
  }
  if (devices.length === 0) {
    return (
      <div className="empty-state" data-testid="no-devices">
        <Monitor size={40} />
        <h2>{t("home.noDevices")}</h2>
        <p>{t("home.noDevicesSubtitle")}</p>
      </div>
    );
  }
  return (
    <ul className="device-grid scroll-panel" data-testid="device-list">
      {devices.map((d) => {
        const id = cardEffectId(d);
        return <DeviceCard key={d.port} device={d} effect={id ? effects.find((e) => e.id === id) : undefined} onSelect={onSelect} />;
      })}
    </ul>
  );
}

// One card, drawn again only when its record, its effect or the texts change: Core sends the whole
// list on every change, and the records it repeats keep their identity.
const DeviceCard = memo(function DeviceCard({
  device: d,
  effect,
  onSelect,
}: {
  device: DeviceRecord;
  effect: EffectRecord | undefined;
  onSelect: (port: string) => void;
}) {
  const { t, locale } = useFrame();
  const name = deviceDisplayName(d);
  return (
    <li>
      <button type="button" className="device-card" onClick={() => onSelect(d.port)} data-port={d.port}>
        {/* The picture moves between the card and the detail as they come and go; a card drawn
            again for a change of its record is not measured for it (a forced layout). */}
        <m.span layoutId={`artwork-${d.port}`} layoutDependency={d.port} className="card-artwork">
          <DeviceArtwork imageUrl={d.image_url} deviceType={d.device_type} name={name} size={72} />
        </m.span>
        <span className="device-name">{name}</span>
        <span className="device-type">{t(deviceTypeKey(d.device_type))}</span>
        {effect && (
          <span className="effect-badge" data-testid="effect-badge">
            • {localizedText(effect.name, locale)}
          </span>
        )}
      </button>
    </li>
  );
});
