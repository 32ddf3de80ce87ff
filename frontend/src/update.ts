import type { UpdateReply } from "./coreApi";
import { displayVersion } from "./version";

export interface UpdateInfo {
  version: string;
  releaseNotes: string;
  downloadUrl?: string;
  forceUpdate: boolean;
}

// A reply counts as an update only with hasUpdate and a version to show.
export function updateInfoFromReply(reply: UpdateReply | null | undefined): UpdateInfo | null {
  if (!reply || reply.hasUpdate !== true || !reply.latestVersion) return null;
  return {
    version: displayVersion(reply.latestVersion),
    releaseNotes: reply.log ?? "",
    downloadUrl: reply.downloadUrl || undefined,
    forceUpdate: reply.forceUpdate === true,
  };
}
