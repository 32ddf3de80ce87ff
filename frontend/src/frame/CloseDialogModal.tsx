import { Button, Checkbox, Modal } from "@mantine/core";
import brand from "../../../branding/brand.json";
import type { WindowCloseBehavior } from "../coreApi";
import { useFrame } from "./context";

export type Choice = Exclude<WindowCloseBehavior, "ask">;

export interface CloseDialogModalProps {
  opened: boolean;
  busy: boolean;
  choice: Choice;
  remember: boolean;
  onChoice: (choice: Choice) => void;
  onRemember: (remember: boolean) => void;
  onClose: () => void;
  onConfirm: () => void;
}

// The close request's dialog: close to tray or exit, and whether to remember the choice.
export default function CloseDialogModal({ opened, busy, choice, remember, onChoice, onRemember, onClose, onConfirm }: CloseDialogModalProps) {
  const { t } = useFrame();
  const card = (value: Choice, title: string, description: string) => (
    <div
      role="radio"
      aria-checked={choice === value}
      tabIndex={0}
      className={`choice-card${choice === value ? " selected" : ""}`}
      onClick={() => onChoice(value)}
      onKeyDown={(e) => {
        if (e.key === " " || e.key === "Enter") {
          e.preventDefault();
          onChoice(value);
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
      opened={opened}
      onClose={() => !busy && onClose()}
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
        onChange={(e) => onRemember(e.currentTarget.checked)}
        data-testid="close-remember"
      />
      <div className="dialog-buttons">
        <Button variant="default" onClick={onClose} disabled={busy}>
          {t("common.cancel")}
        </Button>
        <Button onClick={onConfirm} disabled={busy} data-testid="close-confirm">
          {t("windowClose.confirm")}
        </Button>
      </div>
    </Modal>
  );
}
