import {
  BarChartOutlined,
  DashboardOutlined,
  DesktopOutlined,
  MessageOutlined,
  TeamOutlined,
} from '@ant-design/icons';
import { Badge, Button, Layout, Menu, Modal, Space, Typography } from 'antd';
import { useCallback, useEffect, useMemo, useState } from 'react';
import { Navigate, Outlet, useLocation, useNavigate } from 'react-router';
import { roleRank, seesFeedbackBadge, selectedMenuKey, visibleMenu } from '../access';
import PageSpinner from '../components/PageSpinner';
import PasswordDialog from '../components/PasswordDialog';
import { menuEntries } from '../menu';
import { SessionContext } from '../services/session';
import { countFeedbacks, getProfile, getSysConfig } from '../services/shell';
import {
  PWD_NOTICE_KEY,
  clearSession,
  getAdminInfo,
  getItem,
  getToken,
  setAdminInfo,
  setItem,
} from '../services/storage';
import { badgeSum, badgeText } from '../utils/format';
import { DEFAULT_ZONE, resolveZone } from '../utils/time';

const BADGE_REFRESH_MS = 60000;

const icons = {
  '/dashboard': <DashboardOutlined />,
  '/gameplay': <BarChartOutlined />,
  '/quality': <DesktopOutlined />,
  '/feedbacks': <MessageOutlined />,
  '/admins': <TeamOutlined />,
};

// Every page but the log-in page sits inside this layout; without a stored token it sends
// the visitor to /login.
export default function PrivateRoute() {
  const token = getToken();
  if (!token) return <Navigate to="/login" replace />;
  return <PrivateLayout token={token} />;
}

// Sums the open and in-progress feedback totals for the menu badge; refreshed on every route
// change and every minute, failures ignored.
function useOpenFeedbackCount(enabled, pathname) {
  const [count, setCount] = useState(0);
  useEffect(() => {
    if (!enabled) return undefined;
    let alive = true;
    const load = () => {
      Promise.all([countFeedbacks('open'), countFeedbacks('in_progress')])
        .then(([open, busy]) => {
          if (alive) setCount(badgeSum(open?.total, busy?.total));
        })
        .catch(() => {});
    };
    load();
    const timer = setInterval(load, BADGE_REFRESH_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [enabled, pathname]);
  return count;
}

function PrivateLayout({ token }) {
  const navigate = useNavigate();
  const location = useLocation();
  const [zone, setZone] = useState(null);
  const [admin, setAdmin] = useState(getAdminInfo);
  const [collapsed, setCollapsed] = useState(false);
  const [noticeOpen, setNoticeOpen] = useState(false);
  const [passwordOpen, setPasswordOpen] = useState(false);

  useEffect(() => {
    let alive = true;
    getSysConfig()
      .then((data) => alive && setZone(resolveZone(data?.timezone)))
      .catch(() => alive && setZone(DEFAULT_ZONE));
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => {
    const info = getAdminInfo();
    if (info.role !== undefined && info.has_password !== undefined) return undefined;
    let alive = true;
    getProfile()
      .then((data) => {
        if (!alive) return;
        const merged = { ...getAdminInfo(), ...(data ?? {}) };
        setAdminInfo(merged);
        setAdmin(merged);
      })
      .catch(() => {
        if (!alive) return;
        clearSession();
        navigate('/login', { replace: true });
      });
    return () => {
      alive = false;
    };
  }, [navigate, token]);

  // Once per token: an administrator without a password is told to set one.
  useEffect(() => {
    if (admin.has_password === false && getItem(PWD_NOTICE_KEY) !== token) {
      setItem(PWD_NOTICE_KEY, token);
      setNoticeOpen(true);
    }
  }, [admin.has_password, token]);

  const role = admin.role;
  const badge = useOpenFeedbackCount(seesFeedbackBadge(role), location.pathname);
  const entries = useMemo(() => visibleMenu(menuEntries, role), [role]);
  const items = entries.map((e) => ({
    key: e.path,
    icon: icons[e.path],
    label:
      e.badge === 'openFeedback' && badge > 0 ? (
        <Space size={8}>
          {e.label}
          <Badge count={badgeText(badge)} size="small" data-testid="feedback-badge" />
        </Space>
      ) : (
        e.label
      ),
  }));

  const logout = () => {
    clearSession();
    navigate('/login');
  };

  const passwordSet = useCallback(() => {
    const merged = { ...getAdminInfo(), has_password: true };
    setAdminInfo(merged);
    setAdmin(merged);
  }, []);

  const session = useMemo(() => ({ zone: zone ?? DEFAULT_ZONE, admin, rank: roleRank(role) }), [zone, admin, role]);

  if (zone === null) return <PageSpinner />;

  return (
    <SessionContext.Provider value={session}>
      <Layout style={{ minHeight: '100vh' }}>
        <Layout.Sider
          theme="dark"
          breakpoint="lg"
          collapsedWidth={80}
          collapsed={collapsed}
          onBreakpoint={setCollapsed}
          trigger={null}
          width={208}
        >
          <div
            className="sider-title"
            role="link"
            tabIndex={0}
            onClick={() => navigate('/dashboard')}
            onKeyDown={(e) => e.key === 'Enter' && navigate('/dashboard')}
          >
            Vardelle看板
          </div>
          <Menu
            theme="dark"
            mode="inline"
            selectedKeys={[selectedMenuKey(entries, location.pathname)]}
            items={items}
            onClick={({ key }) => navigate(key)}
          />
        </Layout.Sider>
        <Layout>
          <Layout.Header className="top-bar">
            <Space size={12}>
              <Typography.Text data-testid="admin-name">{admin.name || admin.phone || '管理员'}</Typography.Text>
              <Button onClick={() => setPasswordOpen(true)}>设置密码</Button>
              <Button onClick={logout}>退出登录</Button>
            </Space>
          </Layout.Header>
          <Layout.Content className="page-content">
            <Outlet />
          </Layout.Content>
        </Layout>
      </Layout>
      <Modal
        title="建议立即设置登录密码"
        open={noticeOpen}
        onCancel={() => setNoticeOpen(false)}
        footer={[
          <Button key="later" onClick={() => setNoticeOpen(false)}>
            稍后再说
          </Button>,
          <Button
            key="now"
            type="primary"
            onClick={() => {
              setNoticeOpen(false);
              setPasswordOpen(true);
            }}
          >
            立即设置
          </Button>,
        ]}
      >
        您还未设置登录密码，将无法登录后台（本系统仅支持密码登录）。
      </Modal>
      <PasswordDialog open={passwordOpen} onClose={() => setPasswordOpen(false)} onDone={passwordSet} />
    </SessionContext.Provider>
  );
}
