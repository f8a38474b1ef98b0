import { App } from 'antd';
import { useState } from 'react';

// The OK button of a form dialog: validates `form` (its field errors show on the form), refuses
// with the message `refusal(values)` returns when it returns one, then awaits `run(values)` with
// `busy` set; a failure of `run` shows its own message, or `failure` when it has none.
export default function useFormSubmit(form, { run, failure, refusal = () => null }) {
  const { message } = App.useApp();
  const [busy, setBusy] = useState(false);

  async function submit() {
    let values;
    try {
      values = await form.validateFields();
    } catch {
      return;
    }
    const refused = refusal(values);
    if (refused) {
      message.error(refused);
      return;
    }
    setBusy(true);
    try {
      await run(values);
    } catch (err) {
      message.error(err.message || failure);
    } finally {
      setBusy(false);
    }
  }

  return { submit, busy };
}
