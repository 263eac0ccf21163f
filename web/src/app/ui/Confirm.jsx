// A question that needs an answer before anything happens: the focused button answers on Enter,
// Escape or Cancel leaves everything as it was. The focus starts on the confirming button, except
// for a question whose answer destroys something (danger): there it starts on Cancel, so that an
// Enter pressed out of habit keeps everything.
import { useEffect, useRef } from "preact/hooks";

export function Confirm({ title, children, confirmLabel = "OK", cancelLabel = "Cancel", danger = false, onConfirm, onCancel, extra = null }) {
  const ref = useRef(null);
  useEffect(() => {
    // The first answer takes the focus unless a field of the dialog already has it.
    const first = ref.current && ref.current.querySelector(danger ? "button[data-cancel]" : "button[data-default]");
    if (first && !ref.current.contains(document.activeElement)) first.focus();
    const onKey = (e) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        onCancel();
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, []);
  return (
    <div class="modal-backdrop">
      <div class="modal" role="dialog" aria-modal="true" aria-labelledby="confirm-title" ref={ref}>
        <h3 id="confirm-title">{title}</h3>
        <div class="modal-body">{children}</div>
        <div class="modal-actions">
          {extra}
          <button type="button" data-default class={danger ? "danger" : "primary"} onClick={onConfirm}>
            {confirmLabel}
          </button>
          <button type="button" data-cancel onClick={onCancel}>
            {cancelLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
