import { Button, Modal } from "@mantine/core";
import { useFrame } from "./context";

export default function UpdateDialog() {
  const { api, t, update, setUpdateDialogOpen, logger } = useFrame();
  const info = update.info;
  const force = info?.forceUpdate === true;
  const close = () => {
    if (!force) setUpdateDialogOpen(false);
  };
  const updateNow = () => {
    if (info?.downloadUrl) {
      api.openExternalUrl(info.downloadUrl).catch((e) => logger.error("update.open_failed", {}, e));
    }
    if (!force) setUpdateDialogOpen(false);
  };
  return (
    <Modal
      opened={update.dialogOpen && info !== null}
      onClose={close}
      closeOnEscape={!force}
      closeOnClickOutside={!force}
      withCloseButton={!force}
      title={t("settings.system.updateAvailable")}
      centered
      data-testid="update-dialog"
    >
      {info && (
        <>
          <p className="dialog-text">{`Version ${info.version}`}</p>
          {force && <p className="dialog-text warning">{t("settings.system.forceUpdateRequired")}</p>}
          <p className="dialog-text">{t("settings.system.releaseNotes")}</p>
          <div className="release-notes" data-testid="release-notes">
            {info.releaseNotes}
          </div>
          <div className="dialog-buttons">
            {!force && (
              <Button variant="default" onClick={close}>
                {t("settings.system.updateLater")}
              </Button>
            )}
            <Button onClick={updateNow} data-testid="update-now">
              {t("settings.system.updateNow")}
            </Button>
          </div>
        </>
      )}
    </Modal>
  );
}
