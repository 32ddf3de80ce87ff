import { Button, Checkbox, Modal } from "@mantine/core";
import { useEffect, useState } from "react";
import brand from "../../../branding/brand.json";
import type { WindowCloseBehavior } from "../coreApi";
import { shellWindow } from "../shell";
import { useFrame } from "./context";

type Choice = Exclude<WindowCloseBehavior, "ask">;

// Answers the shell's close request: close to tray or exit, optionally remembered.
export function CloseDialog() {
  const { api, logger, store, t, desktop } = useFrame();
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [choice, setChoice] = useState<Choice>("close_to_tray");
  const [remember, setRemember] = useState(false);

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

  const card = (value: Choice, title: string, description: string) => (
    <div
      role="radio"
      aria-checked={choice === value}
      tabIndex={0}
      className={`choice-card${choice === value ? " selected" : ""}`}
      onClick={() => setChoice(value)}
      onKeyDown={(e) => {
        if (e.key === " " || e.key === "Enter") {
          e.preventDefault();
          setChoice(value);
        }
      }}
      data-testid={`close-choice-${value}`}
    >
      <div className="choice-title">{title}</div>
      <div className="choice-description">{description}</div>
    </div>
  );

  return (
    <Modal
      opened={open}
      onClose={() => !busy && setOpen(false)}
      closeOnEscape={!busy}
      closeOnClickOutside={!busy}
      title={t("windowClose.title", { appName: brand.displayName })}
      centered
      data-testid="close-dialog"
    >
      <p className="dialog-text">{t("windowClose.description")}</p>
      <div role="radiogroup" className="choice-group">
        {card("close_to_tray", t("windowClose.option.closeToTray"), t("windowClose.option.closeToTrayDescription"))}
        {card("exit_app", t("windowClose.option.exitApp"), t("windowClose.option.exitAppDescription"))}
      </div>
      <Checkbox
        mt="md"
        label={t("windowClose.remember")}
        checked={remember}
        onChange={(e) => setRemember(e.currentTarget.checked)}
        data-testid="close-remember"
      />
      <div className="dialog-buttons">
        <Button variant="default" onClick={() => setOpen(false)} disabled={busy}>
          {t("common.cancel")}
        </Button>
        <Button onClick={() => void confirm()} disabled={busy} data-testid="close-confirm">
          {t("windowClose.confirm")}
        </Button>
      </div>
    </Modal>
  );
}
