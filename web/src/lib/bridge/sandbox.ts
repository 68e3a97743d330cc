// What the page says about the kernel's confinement of the tool workers on this computer.
export const SANDBOX_ON = "Песочница ядра: включена";
export const SANDBOX_OFF = "Песочница ядра: недоступна — работают только проверки путей";

export const sandboxText = (kernelSandbox: boolean): string => (kernelSandbox ? SANDBOX_ON : SANDBOX_OFF);
