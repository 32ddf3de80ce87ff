// The shell settings (app.json) as the page knows them: one fetch serves every reader, writes go
// to the shell and the shell's answer is what everyone sees.
import type { AppConfig, WindowCloseBehavior } from "./coreApi";

export interface AppConfigApi {
  getAppConfig(): Promise<AppConfig>;
  setAppConfig(config: AppConfig): Promise<AppConfig>;
}

export function createAppConfigStore(api: AppConfigApi) {
  let cached: AppConfig | null = null;
  let inFlight: Promise<AppConfig> | null = null;
  const subscribers = new Set<(c: AppConfig) => void>();
  const publish = (c: AppConfig) => {
    cached = c;
    for (const s of [...subscribers]) s(c);
  };

  const store = {
    peekAppConfig: (): AppConfig | null => cached,
    getAppConfig(): Promise<AppConfig> {
      if (cached) return Promise.resolve(cached);
      if (inFlight) return inFlight;
      const fetch = api.getAppConfig().then(
        (c) => {
          inFlight = null;
          publish(c);
          return c;
        },
        (e) => {
          inFlight = null;
          throw e;
        },
      );
      inFlight = fetch;
      return fetch;
    },
    subscribe(fn: (c: AppConfig) => void): () => void {
      subscribers.add(fn);
      if (cached) fn(cached);
      return () => subscribers.delete(fn);
    },
    async updateAppConfig(patch: Partial<AppConfig>): Promise<AppConfig> {
      const base = cached ?? (await store.getAppConfig());
      const saved = await api.setAppConfig({ ...base, ...patch });
      publish(saved);
      return saved;
    },
    setWindowCloseBehavior: (value: WindowCloseBehavior) => store.updateAppConfig({ windowCloseBehavior: value }),
    setLaunchOnStartup: (value: boolean) => store.updateAppConfig({ launchOnStartup: value }),
  };
  return store;
}

export type AppConfigStore = ReturnType<typeof createAppConfigStore>;
