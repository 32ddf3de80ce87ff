import { Tooltip } from "@mantine/core";
import { Copy, Link2, Minus, Power, PowerOff, RefreshCw, Settings, Square, X } from "lucide-react";
import { AnimatePresence, m } from "motion/react";
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import brand from "../../../branding/brand.json";
import { shellWindow } from "../shell";
import { useFrame } from "./context";
import { useConnectionState } from "./hooks";

function stripScheme(url: string | null): string {
  return (url ?? "").replace(/^wss?:\/\//, "");
}

export interface TitleBarProps {
  selectedPort: string | null;
  scrolled: boolean;
  /** The device controls show only with devices. */
  hasDevices: boolean;
}

export const TitleBar = memo(function TitleBar({ selectedPort, scrolled, hasDevices }: TitleBarProps) {
  const { api, client, logger, t, view, showView, update, locale } = useFrame();
  const connection = useConnectionState(client);
  const connected = connection.state === "connected";
  const [linked, setLinked] = useState(false);
  const [scanning, setScanning] = useState(false);
  const [maximized, setMaximized] = useState(false);
  const [compact, setCompact] = useState(false);
  const barRef = useRef<HTMLDivElement>(null);
  const probeRef = useRef<HTMLDivElement>(null);

  // The linked-control state is read once when the bar's controls appear.
  useEffect(() => {
    if (!hasDevices) return;
    let live = true;
    api.getLinkedControl().then(
      (enabled) => live && setLinked(Boolean(enabled)),
      () => live && setLinked(false),
    );
    return () => {
      live = false;
    };
  }, [api, hasDevices]);

  const measure = useCallback(() => {
    const bar = barRef.current;
    const probe = probeRef.current;
    if (!bar || !probe) return;
    setCompact(Math.ceil(probe.getBoundingClientRect().width) > Math.floor(bar.getBoundingClientRect().width));
  }, []);
  useLayoutEffect(() => {
    measure();
    const ro = new ResizeObserver(measure);
    if (barRef.current) ro.observe(barRef.current);
    if (probeRef.current) ro.observe(probeRef.current);
    return () => ro.disconnect();
  }, [measure]);
  useLayoutEffect(measure, [measure, locale, hasDevices]);

  const toggleLinked = () => {
    const next = !linked;
    setLinked(next);
    const source = next && view === "device-detail" ? (selectedPort ?? undefined) : undefined;
    api.setLinkedControl(next, source).catch(() => setLinked(!next));
  };
  const allPower = (off: boolean) => {
    api.setAllDevicesPower(off).catch((e) => logger.error("sidebar.all_devices_power_failed", { off }, e));
  };
  const scan = () => {
    setScanning(true);
    api
      .scanDevices()
      .catch((e) => logger.error("titlebar.scan_devices_failed", {}, e))
      .finally(() => setScanning(false));
  };
  const toggleMaximize = async () => {
    try {
      const isMax = await shellWindow.isMaximized();
      await (isMax ? shellWindow.unmaximize() : shellWindow.maximize());
      setMaximized(!isMax);
    } catch {
      // the window stays as it is
    }
  };

  const dotTooltip =
    connection.state === "connected"
      ? `${t("sidebar.connectionConnected")} · ${stripScheme(connection.url)}`
      : connection.state === "connecting"
        ? t("sidebar.connectionConnecting")
        : t("sidebar.connectionDisconnected");
  const settingsTooltip = update.info
    ? t(update.info.forceUpdate ? "sidebar.forceUpdateAvailableTooltip" : "sidebar.updateAvailableTooltip", {
        version: update.info.version,
      })
    : t("nav.settings");
  const scanLabel = scanning ? t("home.scanningDevices") : t("home.scanDevices");

  const startDrag = (e: React.MouseEvent) => {
    if (e.button === 0 && e.target === e.currentTarget) void shellWindow.startDragging().catch(() => {});
  };

  // The bar's contents; `probe` gives the measuring copy, which has the controls' boxes and labels
  // but no controls: nothing in it can be found by name or role, focused or clicked.
  const content = (isCompact: boolean, probe: boolean) => {
    const tip = (label: string, delay: number, enabled: boolean, child: React.ReactElement) =>
      probe ? (
        child
      ) : (
        <Tooltip label={label} openDelay={delay} disabled={!enabled} withinPortal>
          {child}
        </Tooltip>
      );
    const control = (props: React.ButtonHTMLAttributes<HTMLButtonElement> & { "data-testid"?: string }, children: React.ReactNode) =>
      probe ? (
        <span className={props.className}>{children}</span>
      ) : (
        <button type="button" {...props}>
          {children}
        </button>
      );
    const cls = `tb-button${isCompact ? " compact" : ""}`;
    return (
      <>
        <div className="tb-left" onMouseDown={probe ? undefined : startDrag}>
          {probe ? (
            <span className="tb-logo" />
          ) : (
            <img className="tb-logo" src={brand.assets.titlebarLogo} alt={brand.displayName} draggable={false} />
          )}
          {hasDevices && (
            <>
              {tip(
                t("sidebar.linkedControlTooltip"),
                isCompact ? 150 : 300,
                true,
                control(
                  {
                    className: `${cls}${linked ? " active" : ""}`,
                    "aria-pressed": linked,
                    "aria-label": t("sidebar.linkedControl"),
                    onClick: toggleLinked,
                    "data-testid": "linked-control",
                  },
                  <>
                    <Link2 size={16} />
                    {!isCompact && <span>{t("sidebar.linkedControl")}</span>}
                  </>,
                ),
              )}
              <span className="tb-divider" />
              {tip(
                t("sidebar.allDevicesOn"),
                150,
                isCompact,
                control(
                  { className: cls, onClick: () => allPower(false), "aria-label": t("sidebar.allDevicesOn"), "data-testid": "all-on" },
                  <>
                    <Power size={16} />
                    {!isCompact && <span>{t("sidebar.allDevicesOn")}</span>}
                  </>,
                ),
              )}
              {tip(
                t("sidebar.allDevicesOff"),
                150,
                isCompact,
                control(
                  { className: cls, onClick: () => allPower(true), "aria-label": t("sidebar.allDevicesOff"), "data-testid": "all-off" },
                  <>
                    <PowerOff size={16} />
                    {!isCompact && <span>{t("sidebar.allDevicesOff")}</span>}
                  </>,
                ),
              )}
            </>
          )}
        </div>
        <div className="tb-spacer" onMouseDown={probe ? undefined : startDrag} />
        <div className="tb-right">
          {tip(
            dotTooltip,
            150,
            true,
            probe ? (
              <span className="tb-dot" />
            ) : (
              <span
                className={`tb-dot ${connection.state}`}
                tabIndex={0}
                role="status"
                aria-label={dotTooltip}
                data-testid="connection-dot"
                data-state={connection.state}
              />
            ),
          )}
          {tip(
            scanLabel,
            150,
            isCompact,
            control(
              { className: cls, onClick: scan, disabled: scanning || !connected, "aria-label": scanLabel, "data-testid": "scan" },
              <>
                <RefreshCw size={16} className={scanning ? "spin" : undefined} />
                {!isCompact &&
                  (probe ? (
                    <span>{scanLabel}</span>
                  ) : (
                    <AnimatePresence mode="wait" initial={false}>
                      <m.span
                        key={scanning ? "scanning" : "idle"}
                        initial={{ opacity: 0 }}
                        animate={{ opacity: 1 }}
                        exit={{ opacity: 0 }}
                        transition={{ duration: 0.18 }}
                      >
                        {scanLabel}
                      </m.span>
                    </AnimatePresence>
                  ))}
              </>,
            ),
          )}
          {tip(
            settingsTooltip,
            250,
            true,
            control(
              { className: "tb-icon", onClick: () => showView("settings"), "aria-label": t("nav.settings"), "data-testid": "settings-button" },
              <>
                <Settings size={18} />
                {update.info && !probe && (
                  <span className={`tb-update-dot${update.info.forceUpdate ? " force" : ""}`} data-testid="update-dot" />
                )}
              </>,
            ),
          )}
          {control(
            { className: "tb-icon", onClick: () => void shellWindow.minimize().catch(() => {}), "aria-label": "Minimize" },
            <Minus size={16} />,
          )}
          {control(
            { className: "tb-icon", onClick: () => void toggleMaximize(), "aria-label": maximized ? "Restore" : "Maximize" },
            maximized ? <Copy size={14} /> : <Square size={14} />,
          )}
          {control(
            {
              className: "tb-icon tb-close",
              onClick: () => void shellWindow.close().catch(() => {}),
              "aria-label": "Close",
              "data-testid": "window-close",
            },
            <X size={16} />,
          )}
        </div>
      </>
    );
  };

  return (
    <header
      className={`titlebar${scrolled ? " solid" : ""}${compact ? " is-compact" : ""}`}
      ref={barRef}
      onMouseDown={startDrag}
      data-testid="titlebar"
      data-compact={compact}
    >
      {/* The widest the bar can be, every label shown: when it does not fit, the bar turns compact. */}
      <div className="tb-probe" ref={probeRef} aria-hidden="true" inert>
        {content(false, true)}
      </div>
      {content(compact, false)}
    </header>
  );
});
