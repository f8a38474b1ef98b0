import { Alert, Button } from 'antd';
import { failureText } from '../services/http';

// The place of a figure, table or report whose call failed: the server's message and a way to
// ask again, so that a failure never reads as an empty answer.
export default function LoadError({ error, onRetry, title = '加载失败', retrying = false }) {
  return (
    <div data-testid="load-error">
      <Alert
      type="error"
      showIcon
      title={title}
      description={failureText(error)}
      action={
        <Button size="small" onClick={onRetry} loading={retrying}>
          重试
        </Button>
      }
      />
    </div>
  );
}
