import { memo, useEffect, useState } from "react";
import { lazyView } from "../lazyView";
import { shellWindow } from "../shell";
import { useFrame } from "./context";
import type { Choice } from "./CloseDialogModal";

export const closeDialog = lazyView(() => import("./CloseDialogModal"));

// Answers the shell's close request: close to tray or exit, optionally remembered. The request is
// listened for from the start; the dialog itself is in a chunk of its own.
export const CloseDialog = memo(function CloseDialog() {
  const { api, logger, store, desktop } = useFrame();
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [choice, setChoice] = useState<Choice>("close_to_tray");
  const [remember, setRemember] = useState(false);
  const loaded = closeDialog.useLoaded();

  useEffect(() => {
    if (!desktop) return;
    try {
      return shellWindow.listen("window-close-requested", () => {
        logger.info("windowClose.requested", {});
        setChoice("close_to_tray");
        setRemember(false);
        setBusy(false);
        setOpen(true);
      });
    } catch (e) {
      logger.error("windowClose.listen_failed", {}, e);
      return undefined;
    }
  }, [desktop, logger]);

  const confirm = async () => {
    const action = choice;
    const keep = remember;
    setOpen(false);
    setBusy(true);
    try {
      if (keep) await store.updateAppConfig({ windowCloseBehavior: action });
      await api.executeWindowCloseAction(action);
      setBusy(false);
    } catch (e) {
      logger.error("windowClose.resolve_failed", { action, remember: keep }, e);
      setBusy(false);
      setOpen(true);
    }
  };

  if (!loaded && !open) return null;
  return (
    <closeDialog.View
      opened={open}
      busy={busy}
      choice={choice}
      remember={remember}
      onChoice={setChoice}
      onRemember={setRemember}
      onClose={() => setOpen(false)}
      onConfirm={() => void confirm()}
    />
  );
});
