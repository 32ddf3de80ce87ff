import { Button, Loader, Select, Switch, type SelectProps } from "@mantine/core";
import { ArrowLeft } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { AppConfig, SystemInfo, WindowCloseBehavior } from "../coreApi";
import { useFrame } from "../frame/context";
import { sameFolder } from "../folders";
import { LANGUAGE_NAMES, supportedLocales } from "../i18n/locales";
import { displayVersion } from "../version";
import { describedOptionRenderer } from "../devices/widgets";

const CAPTURE_METHODS = [
  { value: "dxgi", label: "DXGI (Desktop Duplication)" },
  { value: "graphics", label: "Graphics Capture (Windows 10+)" },
  { value: "gdi", label: "GDI (Legacy)" },
];

const CLOSE_OPTIONS: { value: WindowCloseBehavior; key: string }[] = [
  { value: "ask", key: "ask" },
  { value: "close_to_tray", key: "closeToTray" },
  { value: "exit_app", key: "exitApp" },
];

// A control bound to one key of the shell settings: shows the new value at once, then the shell's;
// on failure the previous value comes back unless a newer one was chosen meanwhile.
function useAppConfigKey<K extends keyof AppConfig>(key: K, initial: AppConfig[K]) {
  const { store, logger } = useFrame();
  const [value, setValue] = useState<AppConfig[K]>(store.peekAppConfig()?.[key] ?? initial);
  const generation = useRef(0);
  useEffect(() => {
    const off = store.subscribe((c) => setValue(c[key]));
    store.getAppConfig().catch((e) => logger.error(`settings.${key}.load_failed`, {}, e));
    return off;
  }, [store, logger, key]);
  const change = async (next: AppConfig[K]) => {
    const previous = value;
    const mine = ++generation.current;
    setValue(next);
    try {
      const saved = await store.updateAppConfig({ [key]: next } as Partial<AppConfig>);
      if (mine === generation.current) setValue(saved[key]);
    } catch (e) {
      logger.error(`settings.${key}.set_failed`, { value: next }, e);
      if (mine === generation.current) setValue(previous);
    }
  };
  return [value, change] as const;
}

function Row({ label, description, children }: { label: string; description?: string; children: React.ReactNode }) {
  return (
    <div className="settings-row">
      <div className="settings-row-text">
        <div className="settings-row-label">{label}</div>
        {description && <div className="settings-row-description">{description}</div>}
      </div>
      <div className="settings-row-control">{children}</div>
    </div>
  );
}

// A select at least as wide as its widest choice, so the chosen text is never cut: an input's own
// width holds about twenty characters, and a row would shrink its control below that.
function FittedSelect(props: SelectProps & { data: { value: string; label: string }[] }) {
  const ref = useRef<HTMLInputElement>(null);
  const [width, setWidth] = useState<number>();
  const labels = props.data.map((o) => o.label).join("\n");
  useLayoutEffect(() => {
    const input = ref.current;
    const context = document.createElement("canvas").getContext("2d");
    if (!input || !context) return;
    let live = true;
    const fit = () => {
      if (!live) return;
      const style = getComputedStyle(input);
      context.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const text = Math.max(...labels.split("\n").map((label) => context.measureText(label).width));
      const edges = [style.paddingLeft, style.paddingRight, style.borderLeftWidth, style.borderRightWidth];
      setWidth(Math.ceil(text + edges.reduce((sum, v) => sum + (parseFloat(v) || 0), 0)) + 1);
    };
    fit();
    // The labels' font may arrive after the first layout.
    void document.fonts?.ready.then(fit);
    return () => {
      live = false;
    };
  }, [labels]);
  return <Select {...props} ref={ref} miw={width} className="fitted-select" />;
}

export default function SettingsView() {
  const { api, logger, t, locale, setLocale, theme, setTheme, platform, desktop, frameworkVersion, showView, update, checkForUpdate } =
    useFrame();
  const [launch, setLaunch] = useAppConfigKey("launchOnStartup", false);
  const [closeBehavior, setCloseBehavior] = useAppConfigKey("windowCloseBehavior", "ask");
  const [captureMethod, setCaptureMethod] = useState("dxgi");
  const [captureReady, setCaptureReady] = useState(false);
  const [systemInfo, setSystemInfo] = useState<SystemInfo | null>(null);
  const [dirs, setDirs] = useState<{ core: string; shell: string | null } | null>(null);
  const [busy, setBusy] = useState<Record<string, boolean>>({});

  useEffect(() => {
    let live = true;
    if (platform.isWindows) {
      api.getCaptureMethod().then(
        (m) => {
          if (!live) return;
          setCaptureMethod(m);
          setCaptureReady(true);
        },
        () => {},
      );
    }
    api.getSystemInfo().then(
      (info) => live && setSystemInfo(info),
      (e) => logger.error("settings.systemInfo.load_failed", {}, e),
    );
    Promise.all([api.getCoreConfigDir(), api.getShellConfigDir()]).then(
      ([core, shell]) => live && setDirs({ core, shell }),
      (e) => logger.error("settings.configFolder.load_failed", {}, e),
    );
    return () => {
      live = false;
    };
  }, [api, logger, platform.isWindows]);

  const run = async (name: string, action: () => Promise<unknown>, record: string, ctx: Record<string, unknown> = {}) => {
    setBusy((b) => ({ ...b, [name]: true }));
    try {
      await action();
    } catch (e) {
      logger.error(record, ctx, e);
    } finally {
      setBusy((b) => ({ ...b, [name]: false }));
    }
  };

  const chooseCapture = (m: string | null) => {
    if (!m) return;
    setCaptureMethod(m);
    api.setCaptureMethod(m).catch((e) => logger.error("settings.captureMethod.update_failed", { requested: m }, e));
  };

  const themeOptions = (["light", "dark"] as const).map((v) => ({
    value: v,
    label: t(`settings.theme.option.${v}`),
    description: t(`settings.theme.option.${v}Description`),
  }));
  const closeOptions = CLOSE_OPTIONS.map((o) => ({
    value: o.value,
    label: t(`settings.windowCloseBehavior.option.${o.key}`),
    description: t(`settings.windowCloseBehavior.option.${o.key}Description`),
  }));
  const describe = (options: { value: string; description: string }[], value: string) =>
    options.find((o) => o.value === value)?.description;
  // Outside Windows there is one way to read the screen and nothing to choose.
  const captureChoice = platform.isWindows && CAPTURE_METHODS.length > 1;
  const loading = t("settings.system.loading");
  const version = update.appVersion ? displayVersion(update.appVersion) : null;
  const foldersSame = dirs ? sameFolder(dirs.core, dirs.shell, platform.isWindows) : true;
  const updateLabel = update.checking
    ? t("settings.system.checkingUpdate")
    : update.info
      ? t("settings.system.updateAvailableAction")
      : t("settings.system.checkUpdate");

  return (
    <div className="settings" data-testid="settings-view">
      <div className="settings-header">
        <Button variant="subtle" leftSection={<ArrowLeft size={16} />} onClick={() => showView("home")} data-testid="settings-back">
          {t("nav.home")}
        </Button>
        <h1>{t("settings.title")}</h1>
        <p className="settings-subtitle">{t("settings.subtitle")}</p>
      </div>

      <section className="settings-card" aria-label={t("settings.softwareConfiguration")}>
        <h2>{t("settings.softwareConfiguration")}</h2>
        <Row label={t("settings.language")}>
          <span className="settings-value">{locale}</span>
          <FittedSelect
            aria-label={t("settings.language")}
            data={supportedLocales.map((code) => ({ value: code, label: LANGUAGE_NAMES[code] ?? code }))}
            value={locale}
            onChange={(v) => v && setLocale(v)}
            allowDeselect={false}
            data-testid="language-select"
            comboboxProps={{ withinPortal: true }}
          />
        </Row>
        <Row label={t("settings.theme")} description={describe(themeOptions, theme)}>
          <span className="settings-value">{t(`settings.theme.option.${theme}`)}</span>
          <FittedSelect
            aria-label={t("settings.theme")}
            data={themeOptions}
            renderOption={describedOptionRenderer(themeOptions)}
            value={theme}
            onChange={(v) => (v === "light" || v === "dark") && setTheme(v)}
            allowDeselect={false}
            data-testid="theme-select"
          />
        </Row>
        <Row label={t("settings.launchOnStartup")} description={t("settings.launchOnStartupDescription")}>
          <Switch
            checked={launch}
            onChange={(e) => void setLaunch(e.currentTarget.checked)}
            aria-label={t("settings.launchOnStartup")}
            data-testid="launch-on-startup"
          />
        </Row>
        <Row label={t("settings.windowCloseBehavior")} description={describe(closeOptions, closeBehavior)}>
          <span className="settings-value">{t("settings.optionsCount", { count: 3 })}</span>
          <FittedSelect
            aria-label={t("settings.windowCloseBehavior")}
            data={closeOptions}
            renderOption={describedOptionRenderer(closeOptions)}
            value={closeBehavior}
            onChange={(v) => v && void setCloseBehavior(v as WindowCloseBehavior)}
            allowDeselect={false}
            data-testid="close-behavior-select"
          />
        </Row>
      </section>

      {captureChoice && (
        <section className="settings-card" aria-label={t("settings.screenCaptureQuality")}>
          <h2>{t("settings.screenCaptureQuality")}</h2>
          <Row label={t("settings.captureMethod")} description={t(`settings.captureMethod.${captureMethod}.description`)}>
            <span className="settings-value">{t("settings.optionsCount", { count: CAPTURE_METHODS.length })}</span>
            <FittedSelect
              aria-label={t("settings.captureMethod")}
              data={CAPTURE_METHODS}
              value={captureMethod}
              onChange={chooseCapture}
              disabled={!captureReady}
              allowDeselect={false}
            />
          </Row>
        </section>
      )}

      <section className="settings-card" aria-label={t("settings.systemInformation")}>
        <h2>{t("settings.systemInformation")}</h2>
        <div className="settings-buttons">
          {dirs &&
            (foldersSame ? (
              <Button
                variant="default"
                onClick={() => void run("core", api.openCoreConfigDir, "settings.configFolder.open_failed", { target: "core" })}
                leftSection={busy.core ? <Loader size={14} /> : null}
                data-testid="open-config"
              >
                {t("settings.configFolder.open")}
              </Button>
            ) : (
              <>
                <Button
                  variant="default"
                  onClick={() => void run("core", api.openCoreConfigDir, "settings.configFolder.open_failed", { target: "core" })}
                  leftSection={busy.core ? <Loader size={14} /> : null}
                  data-testid="open-core-config"
                >
                  {t("settings.configFolder.openCore")}
                </Button>
                <Button
                  variant="default"
                  onClick={() => void run("shell", api.openShellConfigDir, "settings.configFolder.open_failed", { target: "shell" })}
                  leftSection={busy.shell ? <Loader size={14} /> : null}
                  data-testid="open-shell-config"
                >
                  {t("settings.configFolder.openShell")}
                </Button>
              </>
            ))}
          {desktop && (
            <Button
              variant="default"
              onClick={() => void run("logs", api.openLogsDir, "settings.logsFolder.open_failed")}
              leftSection={busy.logs ? <Loader size={14} /> : null}
              data-testid="open-logs"
            >
              {t("settings.logsFolder.open")}
            </Button>
          )}
          <Button
            variant={update.info ? "filled" : "default"}
            onClick={() => void checkForUpdate({ openDialogOnUpdate: true, showNoUpdateToast: true, showErrorToast: true, source: "manual" })}
            leftSection={update.checking ? <Loader size={14} /> : null}
            data-testid="check-update"
          >
            {updateLabel}
          </Button>
        </div>
        <dl className="settings-info">
          <dt>{t("settings.system.osPlatform")}</dt>
          <dd>{systemInfo?.osPlatform ?? loading}</dd>
          <dt>{t("settings.system.osVersion")}</dt>
          <dd>{systemInfo?.osVersion ?? loading}</dd>
          <dt>{t("settings.system.osBuild")}</dt>
          <dd>{systemInfo?.osBuild ?? loading}</dd>
          <dt>{t("settings.system.uiFrameworkVersion")}</dt>
          <dd>{systemInfo ? frameworkVersion : loading}</dd>
          <dt>{t("settings.system.appVersion")}</dt>
          <dd data-testid="app-version">{version ?? loading}</dd>
        </dl>
      </section>
    </div>
  );
}
