// The component kit's styles: its globals, then those of each component the page draws (and of
// the components they are built from), in the kit's own order. They all come with the first chunk,
// ahead of the page's own styles, which override some of them: a stylesheet that arrived with a
// later chunk would land after the page's and win.
import "@mantine/core/styles/baseline.css";
import "@mantine/core/styles/default-css-variables.css";
import "@mantine/core/styles/global.css";
import "@mantine/core/styles/ScrollArea.css";
import "@mantine/core/styles/UnstyledButton.css";
import "@mantine/core/styles/VisuallyHidden.css";
import "@mantine/core/styles/Paper.css";
import "@mantine/core/styles/Overlay.css";
import "@mantine/core/styles/Popover.css";
import "@mantine/core/styles/Loader.css";
import "@mantine/core/styles/CloseButton.css";
import "@mantine/core/styles/ModalBase.css";
import "@mantine/core/styles/Input.css";
import "@mantine/core/styles/FloatingIndicator.css";
import "@mantine/core/styles/Combobox.css";
import "@mantine/core/styles/InlineInput.css";
import "@mantine/core/styles/CheckboxCard.css";
import "@mantine/core/styles/CheckboxIndicator.css";
import "@mantine/core/styles/Checkbox.css";
import "@mantine/core/styles/Badge.css";
import "@mantine/core/styles/Button.css";
import "@mantine/core/styles/ColorSwatch.css";
import "@mantine/core/styles/ColorPicker.css";
import "@mantine/core/styles/Modal.css";
import "@mantine/core/styles/Notification.css";
import "@mantine/core/styles/NumberInput.css";
import "@mantine/core/styles/Tooltip.css";
import "@mantine/core/styles/SegmentedControl.css";
import "@mantine/core/styles/Slider.css";
import "@mantine/core/styles/Switch.css";
import "@mantine/notifications/styles.css";
import "./styles.css";
import { createTheme, defaultVariantColorsResolver, MantineProvider } from "@mantine/core";
import { Notifications } from "@mantine/notifications";
import { LazyMotion, MotionConfig } from "motion/react";
import { useEffect, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { createAppConfigStore } from "./appConfigStore";
import { coreApi, rpcClient } from "./coreApi";
import { Frame } from "./frame/Frame";
import { PauseToastsWhileIdle } from "./frame/PauseToastsWhileIdle";
import { createI18n, initialLocale, writeStoredLocale } from "./i18n/i18n";
import { installPageHandlers, logger } from "./logger";
import { isDesktop, shellWindow } from "./shell";
import { kitColorSchemeManager } from "./theme";

function isEditableField(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  const field = target.closest("input, textarea, [contenteditable=''], [contenteditable='true']");
  if (!field) return false;
  if (field instanceof HTMLInputElement) {
    return ["text", "number", "search", "email", "url", "tel", "password", ""].includes(field.type);
  }
  return true;
}

// Copy, cut, paste and selection stay inside text and number fields; elsewhere the page behaves
// like a native window.
function suppressDocumentEditing(): void {
  for (const name of ["copy", "cut", "paste", "selectstart"]) {
    document.addEventListener(name, (e) => {
      if (!isEditableField(e.target)) e.preventDefault();
    });
  }
}

function suppressContextMenu(): void {
  document.addEventListener("contextmenu", (e) => {
    if (!isEditableField(e.target)) e.preventDefault();
  });
}

const theme = createTheme({
  fontFamily: '"Segoe UI Variable", "Segoe UI", Inter, sans-serif',
  primaryColor: "accent",
  // The accent in both schemes; its hover shade follows it.
  primaryShade: 6,
  colors: {
    accent: [
      "color-mix(in srgb, var(--accent-color) 15%, transparent)",
      "color-mix(in srgb, var(--accent-color) 20%, transparent)",
      "var(--accent-color)",
      "var(--accent-color)",
      "var(--accent-color)",
      "var(--accent-color)",
      "var(--accent-color)",
      "var(--accent-hover)",
      "var(--accent-hover)",
      "var(--accent-hover)",
    ],
    // The kit's greys, its muted text (toast descriptions) at the page's muted text colour.
    gray: ["#f8f9fa", "#f1f3f5", "#e9ecef", "#dee2e6", "#ced4da", "#adb5bd", "#5f5f5f", "#495057", "#343a40", "#212529"],
    // The kit draws its dark scheme in these shades: text, muted text, placeholder, borders,
    // raised surfaces, then the page's popover (lists, fields, toasts) and its background.
    dark: ["#ffffff", "#e6e6e6", "#d0d0d0", "#9e9e9e", "#3d3d3d", "#2d2d2d", "#202020", "#1c1c1c", "#181818", "#121212"],
  },
  // Text on a filled colour is black or white, whichever reads on it (black on the warning yellow);
  // on the accent it is the accent's own text colour (black on the dark theme's light accent).
  variantColorResolver: (input) => {
    const colors = defaultVariantColorsResolver({ ...input, autoContrast: input.autoContrast ?? true });
    const color = input.color ?? input.theme.primaryColor;
    return input.variant === "filled" && color === "accent" ? { ...colors, color: "var(--accent-text)" } : colors;
  },
});

function Revealed({ children }: { children: ReactNode }) {
  useEffect(() => {
    suppressContextMenu();
    void reveal();
  }, []);
  return <>{children}</>;
}

async function reveal(): Promise<void> {
  if (!isDesktop()) return;
  try {
    // The shell's show also raises and focuses the window.
    await shellWindow.show();
  } catch {
    console.error("[bootstrap] Failed to reveal main window");
  }
}

// The page's animations. Their features come in a chunk of their own, asked for as the page
// starts and never waited for: the first page is not animated in, so it is drawn at rest without
// them, and a change of view before they are in animates once they are.
let motionFeatures: Promise<typeof import("./motionFeatures").default> | null = null;
const loadMotionFeatures = () => (motionFeatures ??= import("./motionFeatures").then((m) => m.default));

function Motion({ children }: { children: ReactNode }) {
  return (
    <LazyMotion features={loadMotionFeatures} strict>
      <MotionConfig reducedMotion="user">{children}</MotionConfig>
    </LazyMotion>
  );
}

// Toasts at the bottom end of the window, their timers held while the page is idle.
function Toasts() {
  return (
    <>
      <Notifications position="bottom-right" pauseResetOnHover="all" />
      <PauseToastsWhileIdle />
    </>
  );
}

async function start(): Promise<void> {
  try {
    installPageHandlers();
    logger.info("frontend.start", { mode: "production", ua: navigator.userAgent });
  } catch {
    console.error("[bootstrap] initLogging failed (continuing)");
  }
  suppressDocumentEditing();
  void loadMotionFeatures().catch(() => {});
  const container = document.getElementById("root")!;
  const store = createAppConfigStore(coreApi);
  const colorSchemes = kitColorSchemeManager();
  const root = createRoot(container);
  try {
    const i18n = await createI18n(initialLocale());
    const applyLanguage = (lng: string) => {
      document.documentElement.lang = lng;
      document.documentElement.dir = i18n.dir(lng);
    };
    applyLanguage(i18n.resolvedLanguage || i18n.language || "en-US");
    coreApi.setLocale(i18n.resolvedLanguage || i18n.language).catch(() => {});
    i18n.on("languageChanged", (lng) => {
      writeStoredLocale(lng);
      applyLanguage(lng);
      coreApi.setLocale(lng).catch(() => {});
    });
    root.render(
      <MantineProvider theme={theme} colorSchemeManager={colorSchemes}>
        <I18nextProvider i18n={i18n}>
          <Motion>
            <Revealed>
              <Frame api={coreApi} client={rpcClient} logger={logger} store={store} />
            </Revealed>
          </Motion>
          <Toasts />
        </I18nextProvider>
      </MantineProvider>,
    );
  } catch (e) {
    console.error("[bootstrap] Failed to start app", e);
    // Without the translation provider the texts show their keys; the component kit's provider
    // stays, since its components cannot render without it.
    root.render(
      <MantineProvider theme={theme} colorSchemeManager={colorSchemes}>
        <Motion>
          <Frame api={coreApi} client={rpcClient} logger={logger} store={store} />
        </Motion>
        <Toasts />
      </MantineProvider>,
    );
    // Shown whatever the render does, so a broken start never leaves a hidden window.
    suppressContextMenu();
    void reveal();
  }
}

void start();
