// The attachment preview: images, PDF and plain text inside the dialog, a
// notice for other kinds, and Download File to save the bytes.
import { useEffect, useRef, useState } from "preact/hooks";
import { executeCommand, failureText, replyError, type ShellApi } from "../engine";
import { decodeText, isPreviewable, previewContent, subtypeOf, type PreviewContent } from "../model/attachments";
import type { AttachmentRecord } from "../model/types";
import { Alert, Close, Download, FileIcon, Paperclip, Spinner } from "./glyphs";

export function AttachmentPreview(props: {
  shell: ShellApi;
  attachment: AttachmentRecord | null;
  pstPath: string | null;
  entryId: string | null;
  isCorrupt: boolean | undefined;
  onClose: () => void;
}) {
  const { shell, attachment, pstPath, entryId, isCorrupt } = props;
  const open = attachment !== null;
  const [loading, setLoading] = useState(false);
  const [saving, setSaving] = useState(false);
  const [content, setContent] = useState<PreviewContent>({ kind: "none" });
  const loadSeq = useRef(0);

  useEffect(() => {
    const seq = ++loadSeq.current;
    setContent({ kind: "none" });
    if (!open || !attachment || !pstPath || !entryId) {
      setLoading(false);
      return;
    }
    setLoading(true);
    executeCommand(shell, { Command: "preview-attachment", PstPath: pstPath, EntryId: entryId, AttachmentIndex: attachment.index, IsCorrupt: isCorrupt })
      .then((reply) => {
        if (seq === loadSeq.current) setContent(previewContent(reply));  // else closed or another attachment meanwhile
      })
      .catch((e) => {
        if (seq === loadSeq.current) setContent({ kind: "error", text: failureText(e) });
      })
      .finally(() => {
        if (seq === loadSeq.current) setLoading(false);
      });
  }, [open, attachment, pstPath, entryId]);

  if (!open || !attachment) return null;

  const download = async () => {
    if (!attachment || !pstPath || !entryId) return;
    setSaving(true);
    try {
      const path = await shell.invoke<string | null>("plugin:dialog|save", { defaultPath: attachment.name });
      if (typeof path === "string" && path) {
        const reply = await executeCommand(shell, {
          Command: "save-attachment",
          PstPath: pstPath,
          EntryId: entryId,
          AttachmentIndex: attachment.index,
          SavePath: path,
          IsCorrupt: isCorrupt,
        });
        const err = replyError(reply);
        if (err !== null) await shell.invoke("plugin:dialog|message", { message: `Download failed: ${err}`, kind: "error" });
      }
    } catch (e) {
      console.error("Save attachment error:", e);
    } finally {
      setSaving(false);
    }
  };

  let body;
  if (loading)
    body = (
      <div class="preview-center">
        <Spinner size={22} />
        <span>Extracting attachment...</span>
      </div>
    );
  else if (content.kind === "error")
    body = (
      <div class="preview-center preview-error">
        <Alert size={28} />
        <div class="preview-error-title">Could not load preview</div>
        <div class="preview-error-text">{content.text}</div>
      </div>
    );
  else if (content.kind === "empty")
    body = (
      <div class="preview-center preview-notice">
        <FileIcon size={32} />
        <div class="preview-error-title">Empty attachment</div>
        <div>This attachment is empty (0 bytes): there is nothing to preview.</div>
      </div>
    );
  else if (content.kind === "data" && isPreviewable(content.mimeType)) {
    const data = content;
    body = (
      <div class="preview-frame">
        {data.mimeType.startsWith("image/") ? (
          <img class="preview-image" src={`data:${data.mimeType};base64,${data.base64}`} alt={attachment.name} />
        ) : data.mimeType === "application/pdf" ? (
          <iframe class="preview-pdf" title={attachment.name} src={`data:application/pdf;base64,${data.base64}`} />
        ) : (
          <pre class="preview-text selectable">{decodeText(data.base64)}</pre>
        )}
      </div>
    );
  } else if (content.kind === "data")
    body = (
      <div class="preview-center preview-notice">
        <FileIcon size={32} />
        <div class="preview-error-title">Preview not available</div>
        <div>This file type ({subtypeOf(content.mimeType)}) cannot be previewed in this app.</div>
      </div>
    );
  else body = null;

  return (
    <div class="preview-overlay" role="presentation">
      <div class="preview-dialog" role="dialog" aria-modal="true" aria-label="Attachment Preview">
        <div class="preview-header">
          <Paperclip size={16} />
          <div class="preview-titles">
            <div class="preview-name" title={attachment.name}>
              {attachment.name}
            </div>
            <div class="preview-caption">Attachment Preview</div>
          </div>
          <button class={`btn btn-primary preview-download ${saving ? "is-waiting" : ""}`} disabled={saving || loading} onClick={() => void download()}>
            <Download size={13} />
            {saving ? "Saving..." : "Download File"}
          </button>
          <span class="preview-separator" />
          <button class="preview-close" aria-label="Close preview" onClick={props.onClose}>
            <Close size={16} />
          </button>
        </div>
        <div class="preview-body">{body}</div>
      </div>
    </div>
  );
}
