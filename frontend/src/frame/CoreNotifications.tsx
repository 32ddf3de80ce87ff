import { notifications } from "@mantine/notifications";
import { memo } from "react";
import { useFrame } from "./context";
import { useCoreEvent } from "./hooks";

interface CoreNotification {
  type?: string;
  id?: string;
  title?: unknown;
  description?: unknown;
  level?: string;
}

const COLORS: Record<string, string> = { error: "red", warning: "yellow", success: "green", info: "blue" };
const text = (v: unknown) => (v === undefined || v === null ? "" : String(v));

// Extensions' notifications as toasts; persistent ones stay until dismissed.
export const CoreNotifications = memo(function CoreNotifications() {
  const { client, logger } = useFrame();
  useCoreEvent(
    client,
    logger,
    "notification",
    (data) => {
      const n = (data ?? {}) as CoreNotification;
      if (n.type === "persistent" && n.id) {
        notifications.show({
          id: n.id,
          title: text(n.title),
          message: text(n.description),
          loading: true,
          autoClose: 1_000_000_000,
          withCloseButton: false,
        });
        return;
      }
      const level = n.level === "error" || n.level === "warning" || n.level === "success" ? n.level : "info";
      notifications.show({ title: text(n.title), message: text(n.description), color: COLORS[level] });
    },
    "notifications.listen_failed",
  );
  useCoreEvent(
    client,
    logger,
    "notification-dismiss",
    (data) => {
      const id = (data as { id?: unknown } | null)?.id;
      if (typeof id === "string") notifications.hide(id);
    },
    "notifications.dismiss_listen_failed",
  );
  return null;
});
