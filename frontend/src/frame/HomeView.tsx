import { Monitor } from "lucide-react";
import { deviceDisplayName } from "../devices/rules";
import { useFrame } from "./context";

const DEVICE_TYPES = new Set([
  "Motherboard", "Dram", "Gpu", "Cooler", "LedStrip", "Keyboard", "Mouse", "MouseMat", "Headset", "HeadsetStand",
  "Gamepad", "Light", "Speaker", "Virtual", "Storage", "Case", "Microphone", "Accessory", "Keypad", "Laptop",
  "Monitor", "Unknown",
]);

// The device list of the page: one entry per visible device, or the empty state.
export function HomeView({ onSelect }: { onSelect: (port: string) => void }) {
  const { t, devices } = useFrame();
  if (devices.devices.length === 0) {
    return (
      <div className="empty-state" data-testid="no-devices">
        <Monitor size={40} />
        <h2>{t("home.noDevices")}</h2>
        <p>{t("home.noDevicesSubtitle")}</p>
      </div>
    );
  }
  return (
    <ul className="device-grid" data-testid="device-list">
      {devices.devices.map((d) => (
        <li key={d.port}>
          <button type="button" className="device-card" onClick={() => onSelect(d.port)} data-port={d.port}>
            <span className="device-name">{deviceDisplayName(d)}</span>
            <span className="device-type">
              {t(`device.type.${DEVICE_TYPES.has(d.device_type ?? "") ? d.device_type : "Unknown"}`)}
            </span>
          </button>
        </li>
      ))}
    </ul>
  );
}
