import { Button, Modal, TextInput } from "@mantine/core";
import { notifications } from "@mantine/notifications";
import { useState } from "react";
import { useFrame } from "../frame/context";
import { deviceDisplayName } from "./rules";
import type { DeviceRecord } from "./types";

export function RenameDialog({ device, opened, onClose }: { device: DeviceRecord; opened: boolean; onClose: () => void }) {
  const { t, api, logger } = useFrame();
  const [text, setText] = useState("");
  const [saving, setSaving] = useState(false);
  // Filled afresh each time it opens, in the very render that opens it: an effect would paint the
  // last draft first, and a keystroke made then would be overwritten.
  const [shownOpen, setShownOpen] = useState(false);
  if (opened !== shownOpen) {
    setShownOpen(opened);
    if (opened) setText(device.nickname ?? "");
  }
  const display = deviceDisplayName(device);
  const placeholder = (device.model ?? "").trim() ? device.model! : display;
  const save = async () => {
    if (saving) return;
    setSaving(true);
    const trimmed = text.trim();
    try {
      await api.setDeviceNickname(device.port, trimmed ? trimmed : null);
      onClose();
    } catch (e) {
      logger.error("nickname.update_failed", { kind: "device", port: device.port }, e);
      notifications.show({ title: t("sidebar.renameFailed"), message: t("sidebar.renameFailedDesc"), color: "red" });
    } finally {
      setSaving(false);
    }
  };
  return (
    <Modal
      opened={opened}
      onClose={() => !saving && onClose()}
      title={t("sidebar.renameDevice")}
      closeOnClickOutside={!saving}
      closeOnEscape={!saving}
      withCloseButton={!saving}
      centered
    >
      <form
        data-testid="rename-dialog"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <p className="rename-name">{display}</p>
        <TextInput
          label={t("sidebar.deviceNickname")}
          value={text}
          maxLength={64}
          placeholder={placeholder}
          data-autofocus
          onChange={(e) => setText(e.currentTarget.value)}
        />
        <p className="rename-hint">{t("sidebar.renameHint", { name: placeholder })}</p>
        <div className="dialog-buttons">
          <Button variant="default" disabled={saving} onClick={onClose}>
            {t("common.cancel")}
          </Button>
          <Button type="submit" disabled={saving}>
            {saving ? t("common.saving") : t("common.save")}
          </Button>
        </div>
      </form>
    </Modal>
  );
}
