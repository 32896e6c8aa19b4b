/** The product mark: three stacked map layers on the brand gradient. */
export function LogoMark() {
  return (
    <span className="logo-mark" role="img" aria-label="Quillet">
      <svg width="23" height="23" viewBox="0 0 24 24" aria-hidden="true" focusable="false">
        <path fill="#fff" opacity="0.64" d="M2.5 15.6 5.2 14.3 12 17.7 18.8 14.3 21.5 15.6 12 20.4Z" />
        <path fill="#fff" opacity="0.82" d="M2.5 11.6 5.2 10.3 12 13.7 18.8 10.3 21.5 11.6 12 16.4Z" />
        <path fill="#fff" d="M12 2.8 21.5 7.6 12 12.4 2.5 7.6Z" />
      </svg>
    </span>
  );
}
