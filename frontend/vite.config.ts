import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import { defineConfig, type Plugin } from "vite";

// The brand compiled into the page: the shipped one, or another brand document named by
// TEVRA_BRAND (the browser tests build the page for a brand of their own this way).
const brandPath = process.env.TEVRA_BRAND
  ? resolve(process.env.TEVRA_BRAND)
  : fileURLToPath(new URL("../branding/brand.json", import.meta.url));

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// Fills the page's title, favicon and logo preload from the brand document.
function brandPage(): Plugin {
  return {
    name: "brand-page",
    transformIndexHtml(html) {
      const brand = JSON.parse(readFileSync(brandPath, "utf8"));
      const preloads = (brand.assets?.indexHtmlPreload ?? [{ href: brand.assets?.titlebarLogo }])
        .filter((p: { href?: string }) => p.href)
        .map(
          (p: { href: string; media?: string }) =>
            `<link rel="preload" as="image" href="${escapeHtml(p.href)}"${p.media ? ` media="${escapeHtml(p.media)}"` : ""} />`,
        )
        .join("\n    ");
      return html
        .replaceAll("%BRAND_NAME%", escapeHtml(brand.displayName ?? ""))
        .replaceAll("%BRAND_FAVICON%", escapeHtml(brand.assets?.favicon ?? ""))
        .replace("<!--%BRAND_PRELOAD%-->", preloads);
    },
  };
}

export default defineConfig({
  base: "/",
  plugins: [react(), brandPage()],
  resolve: { alias: [{ find: /^(\.\.\/)+branding\/brand\.json$/, replacement: brandPath }] },
  build: {
    outDir: process.env.FRONTEND_OUT_DIR || "dist",
    emptyOutDir: true,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 2048,
  },
  server: { fs: { allow: [".."] } },
});
