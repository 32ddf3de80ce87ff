import { useMantineColorScheme } from "@mantine/core";
import { notifications } from "@mantine/notifications";
import { AnimatePresence, m } from "motion/react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { AppConfigStore } from "../appConfigStore";
import type { CoreApi } from "../coreApi";
import { changeLocale, preloadLocales } from "../i18n/i18n";
import { supportedOrFallback } from "../i18n/locales";
import type { Logger } from "../logger";
import type { RpcClient } from "../rpc";
import { deviceDetail, DevicesView } from "../devices/DevicesView";
import { LedEditor, ledEditDialog, type LedEditorRequest, type LedEditorState } from "../devices/LedEditor";
import type { EffectRecord } from "../devices/params";
import { lazyView, whenIdle } from "../lazyView";
import { currentPlatform, shellBridge } from "../shell";
import { applyTheme, initialTheme, readStoredTheme, type Theme } from "../theme";
import { updateInfoFromReply } from "../update";
import { CloseDialog, closeDialog } from "./CloseDialog";
import { CoreNotifications } from "./CoreNotifications";
import { FrameContext, type CheckOptions, type FrameValue, type UpdateState, type ViewKind } from "./context";
import { useConnectionState, useDeviceList, useDevices, useEffectList } from "./hooks";
import { TitleBar } from "./TitleBar";

const settingsView = lazyView(() => import("../settings/SettingsView"));
const updateDialog = lazyView(() => import("./UpdateDialog"));

export interface FrameProps {
  api: CoreApi;
  client: RpcClient;
  logger: Logger;
  store: AppConfigStore;
}

const EASE = [0.16, 1, 0.3, 1] as const;
const PAGE_VARIANTS = {
  enter: (d: number) => ({ opacity: 0, y: 20 * d }),
  center: { opacity: 1, y: 0 },
  exit: (d: number) => ({ opacity: 0, y: -20 * d }),
};
const PAGE_TRANSITION = { duration: 0.35, ease: EASE };

export function Frame({ api, client, logger, store }: FrameProps) {
  const { t: translate, i18n } = useTranslation();
  const bridge = shellBridge();
  const platform = useMemo(currentPlatform, []);
  const [theme, setThemeState] = useState<Theme>(() =>
    initialTheme(document.documentElement.getAttribute("data-theme"), readStoredTheme()),
  );
  const [view, setView] = useState<ViewKind>("home");
  const previousOrder = useRef(0);
  const devices = useDeviceList(api, client, logger);
  const effects = useEffectList(api, client, logger);
  const [update, setUpdate] = useState<UpdateState>({ appVersion: null, checking: false, info: null, dialogOpen: false });
  const updateRef = useRef(update);
  updateRef.current = update;
  const locale = i18n.resolvedLanguage || i18n.language || "en-US";

  useLayoutEffect(() => applyTheme(theme), [theme]);
  // The component kit draws its lists, dialogs and toasts in the page's theme.
  const { colorScheme: kitScheme, setColorScheme: setKitScheme } = useMantineColorScheme();
  useLayoutEffect(() => {
    if (kitScheme !== theme) setKitScheme(theme);
  }, [theme, kitScheme, setKitScheme]);
  // Once Core has been reached, losing it is told plainly and the page's controls rest until it
  // is back, instead of every click failing unseen.
  const connection = useConnectionState(client);
  const [reached, setReached] = useState(false);
  useEffect(() => {
    if (connection.state === "connected") setReached(true);
  }, [connection.state]);
  const coreLost = reached && connection.state !== "connected";
  // Connection changes go to the log, so the shell's log shows whether the page reached Core.
  useEffect(
    () => client.onConnectionStateChange((s) => logger.info("connection.state", { state: s.state, url: s.url })),
    [client, logger],
  );

  const t = useCallback((key: string, values?: Record<string, unknown>) => translate(key, values ?? {}) as string, [translate]);
  // Without a started text instance (a failed start-up) there is nothing to switch.
  const setLocale = useCallback(
    (code: string) => {
      if (typeof i18n.changeLanguage !== "function") return;
      changeLocale(i18n, supportedOrFallback(code)).catch((e) => logger.error("locale.load_failed", { code }, e));
    },
    [i18n, logger],
  );
  // The other languages' texts load while Settings, where the language is chosen, is open, so
  // that a switch shows at once.
  useEffect(() => {
    if (view === "settings" && typeof i18n.hasResourceBundle === "function") void preloadLocales(i18n).catch(() => {});
  }, [view, i18n]);

  const checkForUpdate = useCallback(
    async (options: CheckOptions = {}) => {
      const { openDialogOnUpdate = true, showNoUpdateToast = false, showErrorToast = true, source = "manual" } = options;
      const version = updateRef.current.appVersion;
      if (!version) return;
      setUpdate((u) => ({ ...u, checking: true }));
      try {
        const info = updateInfoFromReply(await api.checkForUpdate(version, i18n.resolvedLanguage || i18n.language));
        if (info) {
          setUpdate((u) => ({ ...u, info, dialogOpen: u.dialogOpen || info.forceUpdate || openDialogOnUpdate }));
        } else {
          setUpdate((u) => ({ ...u, info: null, dialogOpen: false }));
          if (showNoUpdateToast) {
            notifications.show({
              title: translate("settings.system.updateNotAvailable"),
              message: translate("settings.system.currentVersionLatest"),
              color: "blue",
            });
          }
        }
      } catch (e) {
        logger.error("update.check_failed", { source }, e);
        if (showErrorToast) notifications.show({ title: translate("settings.system.checkUpdateFailed"), message: "", color: "red" });
      } finally {
        setUpdate((u) => ({ ...u, checking: false }));
      }
    },
    [api, i18n, logger, translate],
  );

  // The version comes from the shell once; a known version starts one quiet check.
  useEffect(() => {
    if (!bridge) return;
    bridge.invoke("plugin:app|version").then(
      (v) => {
        const version = typeof v === "string" && v ? v : null;
        updateRef.current = { ...updateRef.current, appVersion: version };
        setUpdate((u) => ({ ...u, appVersion: version }));
        if (version) {
          void checkForUpdate({ openDialogOnUpdate: false, showNoUpdateToast: false, showErrorToast: false, source: "startup" });
        }
      },
      (e) => logger.error("update.version.load_failed", {}, e),
    );
    // Once per page.
  }, []);

  // The frame reads only what it needs of the device list: a change of devices that leaves these
  // as they were redraws the device views alone.
  const selected = useDevices(devices.store, (s) => s.selectedScope);
  const selectedIndex = useDevices(devices.store, (s) =>
    s.selectedScope ? s.devices.findIndex((d) => d.port === s.selectedScope!.port) : -1,
  );
  const loaded = useDevices(devices.store, (s) => s.loaded);
  const hasDevices = useDevices(devices.store, (s) => s.devices.length > 0);
  const order = (v: ViewKind) => {
    if (v === "home") return 0;
    if (v === "settings") return 9999;
    return selectedIndex >= 0 ? selectedIndex + 1 : 1;
  };
  const currentOrder = order(view);
  const direction = currentOrder >= previousOrder.current ? 1 : -1;
  useEffect(() => {
    previousOrder.current = currentOrder;
  }, [currentOrder]);

  // With no device left the device page has nothing to show: back to the home page.
  useEffect(() => {
    if (view === "device-detail" && !selected) setView("home");
  }, [view, selected]);

  const pageKey =
    view === "device-detail" && selected
      ? `device-detail-${[selected.port, selected.outputId ?? "", selected.segmentId ?? ""].join(":")}`
      : view;
  const mainRef = useRef<HTMLElement>(null);
  const [scrolled, setScrolled] = useState(false);
  useEffect(() => {
    mainRef.current?.scrollTo({ top: 0 });
    setScrolled(false);
  }, [pageKey]);

  const setUpdateDialogOpen = useCallback((open: boolean) => setUpdate((u) => ({ ...u, dialogOpen: open })), []);
  const desktop = bridge !== null;
  const frameworkVersion = bridge?.frameworkVersion ?? "";
  // The device list is not part of it: a device that changed redraws its own views only.
  const value: FrameValue = useMemo(
    () => ({
      api,
      client,
      logger,
      store,
      platform,
      desktop,
      frameworkVersion,
      theme,
      setTheme: setThemeState,
      locale,
      setLocale,
      t,
      view,
      showView: setView,
      update,
      checkForUpdate,
      setUpdateDialogOpen,
    }),
    [api, client, logger, store, platform, desktop, frameworkVersion, theme, locale, setLocale, t, view, update, checkForUpdate, setUpdateDialogOpen],
  );

  const { selectScope } = devices;
  const selectDevice = useCallback(
    (port: string) => {
      selectScope({ port });
      setView("device-detail");
    },
    [selectScope],
  );
  const clearDevice = useCallback(() => {
    selectScope(null);
    setView("home");
  }, [selectScope]);
  const [ledEditor, setLedEditor] = useState<LedEditorState | null>(null);
  const editLeds = useCallback((request: LedEditorRequest) => setLedEditor({ ...request, open: true }), []);
  const closeLedEditor = useCallback(() => setLedEditor((e) => e && { ...e, open: false }), []);

  // The other views and dialogs load once the first list is shown and the page is idle, so that
  // opening them later draws at once.
  useEffect(() => {
    if (!loaded) return;
    return whenIdle(() => {
      for (const v of [deviceDetail, ledEditDialog, settingsView, updateDialog, closeDialog]) void v.preload().catch(() => {});
    });
  }, [loaded]);
  const updateDialogLoaded = updateDialog.useLoaded();

  return (
    <FrameContext.Provider value={value}>
      <div className="app">
        <TitleBar selectedPort={view === "device-detail" ? (selected?.port ?? null) : null} scrolled={scrolled} hasDevices={hasDevices} />
        {coreLost && (
          <div className="core-lost" role="alert" data-testid="core-lost">
            <strong>{t("frame.coreLost")}</strong>
            <span>{t("frame.coreLostDesc")}</span>
          </div>
        )}
        <main
          className={`content view-${view}`}
          inert={coreLost}
          data-inert={coreLost}
          ref={mainRef}
          onScrollCapture={(e) => setScrolled((e.target as HTMLElement).scrollTop > 0)}
        >
          <AnimatePresence mode="wait" initial={false} custom={direction}>
            <m.div
              key={pageKey}
              className="page"
              custom={direction}
              variants={PAGE_VARIANTS}
              initial="enter"
              animate="center"
              exit="exit"
              transition={PAGE_TRANSITION}
              data-testid={`page-${view}`}
            >
              {view === "settings" ? (
                <settingsView.View />
              ) : (
                <DevicesView
                  store={devices.store}
                  effects={effects.effects as EffectRecord[]}
                  scope={view === "device-detail" ? selected : null}
                  onSelectDevice={selectDevice}
                  onSelectScope={selectScope}
                  onClearDevice={clearDevice}
                  refreshDevice={devices.refreshDevice}
                  onEditLeds={editLeds}
                />
              )}
            </m.div>
          </AnimatePresence>
        </main>
        <LedEditor
          state={ledEditor}
          store={devices.store}
          onClose={closeLedEditor}
          onSelectScope={selectScope}
          onClearDevice={clearDevice}
          refreshDevice={devices.refreshDevice}
        />
        <CoreNotifications />
        <CloseDialog />
        {(updateDialogLoaded || (update.dialogOpen && update.info !== null)) && (
          <updateDialog.View />
        )}
      </div>
    </FrameContext.Provider>
  );
}
