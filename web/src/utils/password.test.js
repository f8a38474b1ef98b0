import { describe, expect, it } from 'vitest';
import { MISSING_CLASSES, TOO_SHORT, passwordRules } from './password';

// Messages of every rule that refuses `value`, as the form would show them.
async function refusals(value) {
  const out = [];
  for (const rule of passwordRules('请输入密码')) {
    if (rule.required) {
      if (!value) out.push(rule.message);
      continue;
    }
    try {
      await rule.validator(rule, value);
    } catch (err) {
      out.push(err.message);
    }
  }
  return out;
}

describe('password rules', () => {
  const cases = [
    { value: 'Abcdefg1', want: [] },
    { value: 'Zz9Zz9Zz9Zz9', want: [] },
    { value: 'abcdefg1', want: [MISSING_CLASSES] },
    { value: 'ABCDEFG1', want: [MISSING_CLASSES] },
    { value: 'Abcdefgh', want: [MISSING_CLASSES] },
    { value: 'Abcdef1', want: [TOO_SHORT] },
    { value: 'abc', want: [TOO_SHORT, MISSING_CLASSES] },
    { value: '', want: ['请输入密码'] },
  ];
  for (const c of cases) {
    it(`judges "${c.value}"`, async () => {
      expect(await refusals(c.value)).toEqual(c.want);
    });
  }

  it('uses the given required message', () => {
    expect(passwordRules('请输入初始密码')[0]).toEqual({ required: true, message: '请输入初始密码' });
  });
});
