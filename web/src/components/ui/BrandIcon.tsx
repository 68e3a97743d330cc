export function BrandIcon({ size = 28 }: { size?: number }) {
  return <img className="brand-icon" src="android-chrome-192x192.png" width={size} height={size} alt="" />;
}
