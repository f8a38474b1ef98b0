// The password rule of the service: at least 8 characters with a lowercase letter, an
// uppercase letter and a digit.

export const PASSWORD_PLACEHOLDER = '至少8位，含大写、小写字母和数字';
export const TOO_SHORT = '密码至少8位';
export const MISSING_CLASSES = '需包含大写字母、小写字母和数字';

// True when `value` is long enough; an empty value is left to the required rule.
export function longEnough(value) {
  return !value || [...value].length >= 8;
}

// True when `value` holds all three character classes; empty is left to the required rule.
export function hasClasses(value) {
  return !value || (/[a-z]/.test(value) && /[A-Z]/.test(value) && /[0-9]/.test(value));
}

// The form rules of a password field whose required message is `requiredMessage`.
export function passwordRules(requiredMessage) {
  return [
    { required: true, message: requiredMessage },
    {
      validator: (_, value) => (longEnough(value) ? Promise.resolve() : Promise.reject(new Error(TOO_SHORT))),
    },
    {
      validator: (_, value) =>
        hasClasses(value) ? Promise.resolve() : Promise.reject(new Error(MISSING_CLASSES)),
    },
  ];
}
